/* _stableprobe unit vectorcall: two types whose instances are called
   through the fast-call protocol, one keeping the function at a fixed
   offset, one in its own data area after whatever the base needs; and two
   probes of TalObject_Vectorcall and TalObject_VectorcallMethod. Level 3. */
#define TAL_STABLE_INTERFACE 3
#include "stableprobe.h"

namespace {

// Both call targets ignore their arguments and return a fixed text, so the result alone shows
// which route a call took: this one means the Tal_tp_call slot, fast_call means the stored
// vectorcall pointer.
TalObject *slow_call(TalObject *, TalObject *, TalObject *) { return TalUnicode_FromString("tp_call called"); }

TalObject *fast_call(TalObject *, TalObject *const *, size_t, TalObject *) {
    return TalUnicode_FromString("vectorcall called");
}

TalObject *allocate(TalTypeObject *type) {
    // The allocator is looked up by slot number, so no knowledge of the type structure's layout is
    // needed.
    auto alloc = reinterpret_cast<allocfunc>(TalType_GetSlot(type, Tal_tp_alloc));
    return alloc(type, 0);
}

TalObject *new_fixed(TalTypeObject *type, TalObject *, TalObject *) {
    TalObject *self = allocate(type);
    // Each instance holds its own function pointer. Byte 16 must match the offset in
    // fixed_members, and the size of 24 in fixed_spec leaves exactly 8 bytes for the pointer
    // stored there.
    if (self != nullptr) *reinterpret_cast<vectorcallfunc *>(reinterpret_cast<char *>(self) + 16) = fast_call;
    return self;
}

TalObject *new_relative(TalTypeObject *type, TalObject *, TalObject *) {
    TalObject *self = allocate(type);
    // TalObject_GetTypeData needs the class that owns the data area. Passing type works because
    // relative_spec leaves out Tal_TPFLAGS_BASETYPE, so no subtype reaches this function.
    if (self != nullptr) *static_cast<vectorcallfunc *>(TalObject_GetTypeData(self, type)) = fast_call;
    return self;
}

TalMemberDef fixed_members[] = {
    {"__vectorcalloffset__", Tal_T_TALSSIZET, 16, Tal_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// With Tal_RELATIVE_OFFSET, 0 counts from the start of the type's own data and not of the object,
// which is the address new_relative writes to.
TalMemberDef relative_members[] = {
    {"__vectorcalloffset__", Tal_T_TALSSIZET, 0, Tal_READONLY | Tal_RELATIVE_OFFSET, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

TalType_Slot fixed_slots[] = {
    {Tal_tp_new, reinterpret_cast<void *>(new_fixed)},
    {Tal_tp_call, reinterpret_cast<void *>(slow_call)},
    {Tal_tp_members, fixed_members},
    {0, nullptr},
};

TalType_Slot relative_slots[] = {
    {Tal_tp_new, reinterpret_cast<void *>(new_relative)},
    {Tal_tp_call, reinterpret_cast<void *>(slow_call)},
    {Tal_tp_members, relative_members},
    {0, nullptr},
};

TalType_Spec fixed_spec = {
    "_stableprobe.LimitedVectorCallClass", 24, 0, Tal_TPFLAGS_HAVE_VECTORCALL | Tal_TPFLAGS_BASETYPE, fixed_slots,
};

/* A negative size asks for that many bytes of the type's own after its base. */
TalType_Spec relative_spec = {
    "_stableprobe.LimitedRelativeVectorCallClass",
    -(int)sizeof(vectorcallfunc),
    0,
    Tal_TPFLAGS_HAVE_VECTORCALL,
    relative_slots,
};

/* Builds "foo", "bar" and the keyword names ("baz",), then calls. */
template <typename Call> TalObject *with_arguments(Call call) {
    // Each step runs only if the one before it worked, so a failure leaves the later pointers null
    // and the single Tal_XDECREF block below fits every outcome.
    TalObject *foo = TalUnicode_FromString("foo");
    TalObject *bar = foo ? TalUnicode_FromString("bar") : nullptr;
    TalObject *baz = bar ? TalUnicode_InternFromString("baz") : nullptr;
    TalObject *names = baz ? TalTuple_New(1) : nullptr;
    TalObject *result = nullptr;
    if (names != nullptr && TalTuple_SetItem(names, 0, baz) == 0) {
        baz = nullptr; /* the tuple holds it now */
        result = call(foo, bar, names);
    } else if (names != nullptr) {
        baz = nullptr; /* a failed store drops the item too */
    }
    Tal_XDECREF(foo);
    Tal_XDECREF(bar);
    Tal_XDECREF(baz);
    Tal_XDECREF(names);
    return result;
}

TalObject *call_vectorcall(TalObject *, TalObject *callable) {
    return with_arguments([callable](TalObject *foo, TalObject *bar, TalObject *names) {
        // args[0] is a spare element that the offset flag lets the callee use for a moment. The
        // count of 1 covers foo only: bar comes after it as the value of the keyword baz.
        TalObject *args[3] = {nullptr, foo, bar};
        return TalObject_Vectorcall(callable, args + 1, 1 + TAL_VECTORCALL_ARGUMENTS_OFFSET, names);
    });
}

TalObject *call_vectorcall_method(TalObject *, TalObject *callable) {
    TalObject *name = TalUnicode_FromString("f");
    if (name == nullptr) return nullptr;
    TalObject *result = with_arguments([callable, name](TalObject *foo, TalObject *bar, TalObject *names) {
        // The receiver sits in args[0] and counts as positional, hence 2 for callable and foo. bar
        // is again the value for baz.
        TalObject *args[3] = {callable, foo, bar};
        return TalObject_VectorcallMethod(name, args, 2 + TAL_VECTORCALL_ARGUMENTS_OFFSET, names);
    });
    Tal_DECREF(name);
    return result;
}

TalMethodDef methods[] = {
    {"call_vectorcall", call_vectorcall, METH_O, "call_vectorcall($module, callable, /)\n--\n\n"},
    {"call_vectorcall_method", call_vectorcall_method, METH_O,
     "call_vectorcall_method($module, callable, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

int add_type(TalObject *module, TalType_Spec *spec) {
    TalObject *type = TalType_FromModuleAndSpec(module, spec, nullptr);
    if (type == nullptr) return -1;
    int status = TalModule_AddType(module, reinterpret_cast<TalTypeObject *>(type));
    // The local reference is dropped whether or not the type was added; on success the module
    // holds its own.
    Tal_DECREF(type);
    return status < 0 ? -1 : 0;
}

}  // namespace

int stableprobe_init_vectorcall(TalObject *module) {
    if (TalModule_AddFunctions(module, methods) < 0) return -1;
    if (add_type(module, &fixed_spec) < 0) return -1;
    return add_type(module, &relative_spec);
}
