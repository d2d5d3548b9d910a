/* samplelegacy: the same example in the older style: module data in
   process-wide globals, types made with TalType_FromSpec and objects added
   with TalModule_AddObject. */
#include "Tal.h"

namespace {

/* Made on the first exec and shared by every later instance; never freed. */
TalObject *error_class = nullptr;
/* The Xxo type of the latest exec. The global owns a reference, so that
   new() keeps working through an older instance after newer ones are gone. */
TalObject *xxo_type = nullptr;

// The head must come first, so that a TalObject pointer can be cast to this record. x_attr stays
// null until an attribute is first set or deleted.
struct XxoObject {
    TalObject_HEAD
    TalObject *x_attr;
};

// An instance of a heap type holds a reference to its type, so the type is visited along with the
// dict. Tal_VISIT relies on the parameter names visit and arg.
int xxo_traverse(TalObject *self, visitproc visit, void *arg) {
    Tal_VISIT(Tal_TYPE(self));
    Tal_VISIT(reinterpret_cast<XxoObject *>(self)->x_attr);
    return 0;
}

int xxo_clear(TalObject *self) {
    Tal_CLEAR(reinterpret_cast<XxoObject *>(self)->x_attr);
    return 0;
}

// May run before xxo_clear on the same object; both null x_attr, so the second finds nothing to
// release.
void xxo_finalize(TalObject *self) { Tal_CLEAR(reinterpret_cast<XxoObject *>(self)->x_attr); }

// The dict is asked first, so a set attribute hides a method: after x.demo = 5, x.demo is 5 until
// deleted. Null without an exception is a plain miss and goes on to the generic lookup; a real
// error stops here.
TalObject *xxo_getattro(TalObject *self, TalObject *name) {
    TalObject *attrs = reinterpret_cast<XxoObject *>(self)->x_attr;
    if (attrs != nullptr) {
        TalObject *value = TalDict_GetItemWithError(attrs, name);
        if (value != nullptr) return Tal_NewRef(value);
        if (TalErr_Occurred()) return nullptr;
    }
    return TalObject_GenericGetAttr(self, name);
}

// A null value means delete. Deleting from a fresh object first makes an empty dict, whose
// KeyError is then turned into the AttributeError expected of attribute access; other errors pass
// unchanged.
int xxo_setattr(TalObject *self, char *name, TalObject *value) {
    auto *xxo = reinterpret_cast<XxoObject *>(self);
    if (xxo->x_attr == nullptr) {
        xxo->x_attr = TalDict_New();
        if (xxo->x_attr == nullptr) return -1;
    }
    if (value != nullptr) return TalDict_SetItemString(xxo->x_attr, name, value);
    int status = TalDict_DelItemString(xxo->x_attr, name);
    if (status < 0 && TalErr_ExceptionMatches(TalExc_KeyError)) {
        TalErr_SetString(TalExc_AttributeError, "delete non-existing Xxo attribute");
    }
    return status;
}

TalObject *xxo_demo(TalObject *, TalObject *args) {
    TalObject *o = nullptr;
    if (!TalArg_ParseTuple(args, "|O:demo", &o)) return nullptr;
    // o is borrowed from args, so returning it takes a new reference. A missing argument and a
    // non-str both give None.
    if (o != nullptr && TalUnicode_Check(o)) return Tal_NewRef(o);
    return Tal_NewRef(Tal_None);
}

TalMethodDef xxo_methods[] = {
    {"demo", xxo_demo, METH_VARARGS, "demo() -> None"},
    {nullptr, nullptr, 0, nullptr},
};

TalType_Slot xxo_slots[] = {
    {Tal_tp_doc, const_cast<char *>("The Xxo type")},
    {Tal_tp_traverse, reinterpret_cast<void *>(xxo_traverse)},
    {Tal_tp_clear, reinterpret_cast<void *>(xxo_clear)},
    {Tal_tp_finalize, reinterpret_cast<void *>(xxo_finalize)},
    {Tal_tp_getattro, reinterpret_cast<void *>(xxo_getattro)},
    {Tal_tp_setattr, reinterpret_cast<void *>(xxo_setattr)},
    {Tal_tp_methods, xxo_methods},
    {0, nullptr},
};

TalType_Spec xxo_spec = {"samplelegacy.Xxo", sizeof(XxoObject), 0, Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC,
                         xxo_slots};

// legacy_exec writes the base into entry 0, so that entry must stay first. The size of 0 in the
// spec below takes the instance size from the base.
TalType_Slot str_slots[] = {{Tal_tp_base, nullptr}, {0, nullptr}};
TalType_Spec str_spec = {"samplelegacy.Str", 0, 0, Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_BASETYPE, str_slots};

TalObject *null_richcompare(TalObject *, TalObject *, int) { return Tal_NewRef(Tal_NotImplemented); }

// legacy_exec fills entries 0 and 1 by position; reordering them would put the base or the
// constructor under the wrong slot.
TalType_Slot null_slots[] = {
    {Tal_tp_base, nullptr},
    {Tal_tp_new, nullptr},
    {Tal_tp_richcompare, reinterpret_cast<void *>(null_richcompare)},
    {0, nullptr},
};
TalType_Spec null_spec = {"samplelegacy.Null", 0, 0, Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_BASETYPE, null_slots};

TalObject *legacy_roj(TalObject *, TalObject *args) {
    TalObject *a;
    long b;
    if (!TalArg_ParseTuple(args, "O#:roj", &a, &b)) return nullptr;
    return Tal_NewRef(Tal_None);
}

TalObject *legacy_foo(TalObject *, TalObject *args) {
    long i, j;
    if (!TalArg_ParseTuple(args, "ll:foo", &i, &j)) return nullptr;
    // Unsigned addition wraps instead of overflowing: -1 and 1 become ULONG_MAX + 1, which is 0.
    return TalLong_FromLong((long)((unsigned long)i + (unsigned long)j));
}

TalObject *legacy_new(TalObject *, TalObject *args) {
    if (!TalArg_ParseTuple(args, ":new")) return nullptr;
    // Takes the type from the global, not from the module it is called on, so legacy_exec must
    // have run first.
    auto *xxo = reinterpret_cast<XxoObject *>(_TalObject_GC_New(reinterpret_cast<TalTypeObject *>(xxo_type)));
    if (xxo == nullptr) return nullptr;
    // Allocation does not set this field, and the attribute functions test it for null.
    xxo->x_attr = nullptr;
    return reinterpret_cast<TalObject *>(xxo);
}

TalMethodDef legacy_methods[] = {
    {"roj", legacy_roj, METH_VARARGS, "roj(a,b) -> None"},
    {"foo", legacy_foo, METH_VARARGS, "foo(i,j)\n\nReturn the sum of i and j."},
    {"new", legacy_new, METH_VARARGS, "new() -> new Xx object"},
    {nullptr, nullptr, 0, nullptr},
};

/* Adds a new object under name; the module takes the reference on success. */
int add_new(TalObject *module, const char *name, TalObject *obj) {
    // Lets callers pass the result of TalType_FromSpec straight in, without checking it first.
    if (obj == nullptr) return -1;
    if (TalModule_AddObject(module, name, obj) < 0) {
        Tal_DECREF(obj);
        return -1;
    }
    return 0;
}

int legacy_exec(TalObject *module) {
    null_slots[0].pfunc = &TalBaseObject_Type;
    null_slots[1].pfunc = reinterpret_cast<void *>(TalType_GenericNew);
    str_slots[0].pfunc = &TalUnicode_Type;
    // Made once, so an except clause naming one module instance's error also catches those raised
    // through another.
    if (error_class == nullptr) {
        error_class = TalErr_NewException("samplelegacy.error", nullptr, nullptr);
        if (error_class == nullptr) return -1;
    }
    if (add_new(module, "error", Tal_NewRef(error_class)) < 0) return -1;
    TalObject *type = TalType_FromSpec(&xxo_spec);
    if (type == nullptr) return -1;
    // Two references are needed: one for the global and one that add_new gives to the module. The
    // previous type loses only the global's reference, so its module and instances keep it alive.
    Tal_XSETREF(xxo_type, Tal_NewRef(type));
    if (add_new(module, "Xxo", type) < 0) return -1;
    if (add_new(module, "Str", TalType_FromSpec(&str_spec)) < 0) return -1;
    return add_new(module, "Null", TalType_FromSpec(&null_spec));
}

TalModuleDef_Slot legacy_slots[] = {
    {Tal_mod_exec, reinterpret_cast<void *>(legacy_exec)},
    {0, nullptr},
};

TalModuleDef legacy_module = {
    TalModuleDef_HEAD_INIT,
    "samplelegacy",
    "This is a module for testing limited API from Talvo 3.5.",
    0,
    legacy_methods,
    legacy_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

TAL_MODINIT_FUNC TalInit_samplelegacy(void) { return TalModuleDef_Init(&legacy_module); }
