/* samplestable: a worked example of a multi-phase module written against
   the stable interface only: per-module state, a heap type that keeps its
   attributes in a dict and exports a small buffer, and a str subclass. */
#define TAL_STABLE_INTERFACE 3
#include "Tal.h"

#include <cstring>

namespace {

// Keeps what a module instance needs in a SampleState block, so that two instances share neither
// the Xxo type nor the exception. Import returns the definition; sample_exec then creates the
// exception, Xxo and Str, and stores the first two in the block. The new function finds Xxo
// through the module it is called on, and demo is handed its class by the runtime, so neither
// needs a global. sample_traverse reports the block's references to the collector, and
// sample_clear drops them, also when sample_free calls it.
struct SampleState {
    TalObject *xxo_type;
    TalObject *error;
};

SampleState *state_of(TalObject *module) { return static_cast<SampleState *>(TalModule_GetState(module)); }

struct XxoObject {
    TalObject_HEAD
    TalObject *x_attr;     /* attributes, null until the first is set */
    char x_buffer[10];     /* what the buffer exports */
    Tal_ssize_t x_exports; /* views not yet released */
};

// On a 64-bit build, 16 bytes of head, 8 of pointer, 10 of buffer, 6 of padding and 8 of count
// make 48.
static_assert(sizeof(XxoObject) == 48, "head, dict, buffer and export count");

TalObject *xxo_new(TalObject *module) {
    auto *self = _TalObject_GC_New(reinterpret_cast<TalTypeObject *>(state_of(module)->xxo_type));
    auto *xxo = reinterpret_cast<XxoObject *>(self);
    if (xxo == nullptr) return nullptr;
    // Allocation leaves these fields unset. A stray x_attr would be followed by xxo_getattro and
    // released by xxo_dealloc, and old bytes would show through the buffer.
    xxo->x_attr = nullptr;
    std::memset(xxo->x_buffer, 0, sizeof xxo->x_buffer);
    xxo->x_exports = 0;
    return self;
}

int xxo_traverse(TalObject *self, visitproc visit, void *arg) {
    Tal_VISIT(Tal_TYPE(self));
    Tal_VISIT(reinterpret_cast<XxoObject *>(self)->x_attr);
    return 0;
}

int xxo_clear(TalObject *self) {
    Tal_CLEAR(reinterpret_cast<XxoObject *>(self)->x_attr);
    return 0;
}

void xxo_finalize(TalObject *self) { Tal_CLEAR(reinterpret_cast<XxoObject *>(self)->x_attr); }

// Untracking comes first so that the collector never meets a half-dismantled object. The type is
// read before the memory goes and released last, because the instance held a reference to it and
// the free slot comes from it.
void xxo_dealloc(TalObject *self) {
    TalTypeObject *type = Tal_TYPE(self);
    TalObject_GC_UnTrack(self);
    Tal_CLEAR(reinterpret_cast<XxoObject *>(self)->x_attr);
    auto free_slot = reinterpret_cast<freefunc>(TalType_GetSlot(type, Tal_tp_free));
    free_slot(self);
    Tal_DECREF(type);
}

// Values in the dict come before those of the type, so one set under the name demo hides the
// method. TalDict_GetItemWithError only lends its result, hence the new reference.
TalObject *xxo_getattro(TalObject *self, TalObject *name) {
    TalObject *attrs = reinterpret_cast<XxoObject *>(self)->x_attr;
    if (attrs != nullptr) {
        TalObject *value = TalDict_GetItemWithError(attrs, name);
        if (value != nullptr) return Tal_NewRef(value);
        if (TalErr_Occurred()) return nullptr;
    }
    return TalObject_GenericGetAttr(self, name);
}

int xxo_setattro(TalObject *self, TalObject *name, TalObject *value) {
    auto *xxo = reinterpret_cast<XxoObject *>(self);
    // The dict is made even when the first operation is a delete; the removal then fails on the
    // empty dict and is reported as AttributeError.
    if (xxo->x_attr == nullptr) {
        xxo->x_attr = TalDict_New();
        if (xxo->x_attr == nullptr) return -1;
    }
    if (value != nullptr) return TalDict_SetItem(xxo->x_attr, name, value);
    int status = TalDict_DelItem(xxo->x_attr, name);
    if (status < 0 && TalErr_ExceptionMatches(TalExc_KeyError)) {
        TalErr_SetString(TalExc_AttributeError, "delete non-existing Xxo attribute");
    }
    return status;
}

constexpr unsigned long TEXT_SUBCLASS_FLAG = 1UL << 28;

// METH_METHOD passes the class that defines the method, which is this module instance's own Xxo. A
// str or an Xxo comes back as it is, so demo("a") gives "a", while demo(3) gives None, as does an
// Xxo made by another instance of the module.
TalObject *xxo_demo(TalObject *self, TalTypeObject *defining_class, TalObject *const *args, Tal_ssize_t nargs,
                    TalObject *kwnames) {
    (void)self;
    if (kwnames != nullptr && TalObject_Length(kwnames) != 0) {
        TalErr_SetString(TalExc_TypeError, "demo() takes no keyword arguments");
        return nullptr;
    }
    if (nargs != 1) {
        TalErr_SetString(TalExc_TypeError, "demo() takes exactly 1 argument");
        return nullptr;
    }
    TalObject *o = args[0];
    TalTypeObject *type = Tal_TYPE(o);
    if ((TalType_GetFlags(type) & TEXT_SUBCLASS_FLAG) != 0 || type == defining_class ||
        TalType_IsSubtype(type, defining_class)) {
        return Tal_NewRef(o);
    }
    return Tal_NewRef(Tal_None);
}

int xxo_getbuffer(TalObject *self, Tal_buffer *view, int flags) {
    auto *xxo = reinterpret_cast<XxoObject *>(self);
    // Exports the 10 bytes inside the object itself, writable because the read-only argument is 0.
    // The view holds a reference to self, which keeps that memory alive.
    int status = TalBuffer_FillInfo(view, self, xxo->x_buffer, sizeof xxo->x_buffer, 0, flags);
    // Counted only on success, because a failed request gets no release call to match it.
    if (status == 0) xxo->x_exports++;
    return status;
}

void xxo_releasebuffer(TalObject *self, Tal_buffer *) { reinterpret_cast<XxoObject *>(self)->x_exports--; }

// The flags must agree with the parameters of xxo_demo, since the cast hides a mismatch from the
// compiler.
TalMethodDef xxo_methods[] = {
    {"demo", _TalCFunction_CAST(xxo_demo), METH_METHOD | METH_FASTCALL | METH_KEYWORDS, "demo(o) -> o"},
    {nullptr, nullptr, 0, nullptr},
};

TalMemberDef xxo_members[] = {
    {"x_exports", Tal_T_TALSSIZET, offsetof(XxoObject, x_exports), Tal_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

TalType_Slot xxo_slots[] = {
    {Tal_tp_doc, const_cast<char *>("A class that explicitly stores attributes in an internal dict")},
    {Tal_tp_traverse, reinterpret_cast<void *>(xxo_traverse)},
    {Tal_tp_clear, reinterpret_cast<void *>(xxo_clear)},
    {Tal_tp_finalize, reinterpret_cast<void *>(xxo_finalize)},
    {Tal_tp_dealloc, reinterpret_cast<void *>(xxo_dealloc)},
    {Tal_tp_getattro, reinterpret_cast<void *>(xxo_getattro)},
    {Tal_tp_setattro, reinterpret_cast<void *>(xxo_setattro)},
    {Tal_tp_methods, xxo_methods},
    {Tal_bf_getbuffer, reinterpret_cast<void *>(xxo_getbuffer)},
    {Tal_bf_releasebuffer, reinterpret_cast<void *>(xxo_releasebuffer)},
    {Tal_tp_members, xxo_members},
    {0, nullptr},
};

TalType_Spec xxo_spec = {"samplestable.Xxo", sizeof(XxoObject), 0, Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC,
                         xxo_slots};

// Names no base, because sample_exec passes it to TalType_FromSpecWithBases.
TalType_Slot str_slots[] = {{0, nullptr}};
TalType_Spec str_spec = {"samplestable.Str", 0, 0, Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_BASETYPE, str_slots};

TalObject *sample_foo(TalObject *, TalObject *args) {
    long i, j;
    if (!TalArg_ParseTuple(args, "ll:foo", &i, &j)) return nullptr;
    return TalLong_FromLong((long)((unsigned long)i + (unsigned long)j));
}

TalObject *sample_new(TalObject *module, TalObject *) { return xxo_new(module); }

TalMethodDef sample_methods[] = {
    {"foo", sample_foo, METH_VARARGS, "foo(i,j)\n\nReturn the sum of i and j."},
    {"new", sample_new, METH_NOARGS, "new() -> new Xx object"},
    {nullptr, nullptr, 0, nullptr},
};

// The early returns release nothing by hand: what the state already holds is dropped by
// sample_clear when the failed module is freed. TalModule_AddType takes its own references, so
// those in the state stay valid even if the module's attributes are deleted.
int sample_exec(TalObject *module) {
    SampleState *state = state_of(module);
    state->error = TalErr_NewException("samplestable.Error", nullptr, nullptr);
    if (state->error == nullptr) return -1;
    if (TalModule_AddType(module, reinterpret_cast<TalTypeObject *>(state->error)) < 0) return -1;
    state->xxo_type = TalType_FromModuleAndSpec(module, &xxo_spec, nullptr);
    if (state->xxo_type == nullptr) return -1;
    if (TalModule_AddType(module, reinterpret_cast<TalTypeObject *>(state->xxo_type)) < 0) return -1;
    TalObject *str_type = TalType_FromSpecWithBases(&str_spec, reinterpret_cast<TalObject *>(&TalUnicode_Type));
    if (str_type == nullptr) return -1;
    int status = TalModule_AddType(module, reinterpret_cast<TalTypeObject *>(str_type));
    // Str is not kept in the state, so this reference goes whether or not adding it worked.
    Tal_DECREF(str_type);
    return status < 0 ? -1 : 0;
}

// Xxo refers back to the module it was made for, and the module's state holds Xxo; visiting the
// state lets the collector see that cycle.
int sample_traverse(TalObject *module, visitproc visit, void *arg) {
    SampleState *state = state_of(module);
    Tal_VISIT(state->xxo_type);
    Tal_VISIT(state->error);
    return 0;
}

int sample_clear(TalObject *module) {
    SampleState *state = state_of(module);
    Tal_CLEAR(state->xxo_type);
    Tal_CLEAR(state->error);
    return 0;
}

// Can run after the collector has already called sample_clear; the fields are null by then, so
// nothing is released twice.
void sample_free(void *module) { sample_clear(static_cast<TalObject *>(module)); }

TalModuleDef_Slot sample_slots[] = {
    {Tal_mod_exec, reinterpret_cast<void *>(sample_exec)},
    {Tal_mod_multiple_interpreters, Tal_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Tal_mod_gil, Tal_MOD_GIL_NOT_USED},
    {0, nullptr},
};

TalModuleDef sample_module = {
    TalModuleDef_HEAD_INIT, "samplestable", "This is a template module just for instruction.",
    sizeof(SampleState),    sample_methods, sample_slots,
    sample_traverse,        sample_clear,   sample_free,
};

static_assert(sizeof(SampleState) == 16, "two pointers of state");

}  // namespace

TAL_MODINIT_FUNC TalInit_samplestable(void) { return TalModuleDef_Init(&sample_module); }
