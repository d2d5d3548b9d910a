/* _hostprobe unit vectorcall: calls through the runtime's fast-call entry
   points with chosen argument arrays and keyword names, fast-call overrides
   on functions and instances, classes whose instances carry a fast-call
   function, and four static method-descriptor types that carry one. */
#include "hostprobe.h"

#include <cstddef>
#include <initializer_list>

namespace {

/* Splits func_args (None or a tuple) into an array and a count. */
int unpack_args(TalObject *func_args, TalObject *const **items, Tal_ssize_t *count) {
    if (func_args == Tal_None) {
        *items = nullptr;
        *count = 0;
        // A null array with a count of zero stands for a call without arguments, so None and an
        // empty tuple both give a count of zero.
        return 0;
    }
    if (!TalTuple_Check(func_args)) {
        TalErr_SetString(TalExc_TypeError, "args must be None or a tuple");
        return -1;
    }
    *items = _TalTuple_ITEMS(func_args);
    *count = TalTuple_GET_SIZE(func_args);
    return 0;
}

// args holds the callable, then its arguments as None or a tuple, then its keywords as None or a
// dict. Unlike talobject_vectorcall, the keywords stay in a dict with their values, so the whole
// argument array is positional and count is passed on undiminished.
TalObject *talobject_fastcalldict(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    if (!_TalArg_CheckPositional("talobject_fastcalldict", nargs, 3, 3)) {
        return nullptr;
    }
    TalObject *const *items;
    Tal_ssize_t count;
    // The array points into the tuple itself and nothing is copied, so it is valid only while that
    // tuple lives. The caller's args keeps the tuple alive for the whole call.
    if (unpack_args(args[1], &items, &count) < 0) {
        return nullptr;
    }
    TalObject *kwargs = args[2];
    if (kwargs == Tal_None) {
        kwargs = nullptr;
    } else if (!TalDict_Check(kwargs)) {
        TalErr_SetString(TalExc_TypeError, "kwnames must be None or a dict");
        return nullptr;
    }
    return TalObject_VectorcallDict(args[0], items, count, kwargs);
}

// The keyword values come last in the argument tuple and kwnames holds only their names. For
// func_args (1, 2, 3) and kwnames ("c",), count is 3, so 3 - 1 = 2 positional arguments are
// announced and the callee finds 3, the value of c, right behind them in the same array.
TalObject *talobject_vectorcall(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    if (!_TalArg_CheckPositional("talobject_vectorcall", nargs, 3, 3)) {
        return nullptr;
    }
    TalObject *const *items;
    Tal_ssize_t count;
    if (unpack_args(args[1], &items, &count) < 0) {
        return nullptr;
    }
    TalObject *kwnames = args[2];
    if (kwnames == Tal_None) {
        return TalObject_Vectorcall(args[0], items, count, nullptr);
    }
    if (!TalTuple_Check(kwnames)) {
        TalErr_SetString(TalExc_TypeError, "kwnames must be None or a tuple");
        return nullptr;
    }
    // Each name needs a value at the end of the array. Without this check the subtraction below
    // would go negative, for example 1 - 2 = -1 for one argument and two names. Equal lengths are
    // allowed and leave no positional arguments.
    if (count < TalTuple_GET_SIZE(kwnames)) {
        TalErr_SetString(TalExc_ValueError, "kwnames longer than args");
        return nullptr;
    }
    return TalObject_Vectorcall(args[0], items, count - TalTuple_GET_SIZE(kwnames), kwnames);
}

// Ignores the callable and its arguments, so the fixed string tells a caller that this override
// ran and not the function's own body.
TalObject *override_vectorcall(TalObject *, TalObject *const *, size_t, TalObject *) {
    return TalUnicode_FromString("overridden");
}

TalObject *function_setvectorcall(TalObject *, TalObject *func) {
    if (!TalFunction_Check(func)) {
        TalErr_SetString(TalExc_TypeError, "'func' must be a function");
        return nullptr;
    }
    // The cast relies on the check above. The change belongs to this one function object and lasts
    // beyond this call, since nothing here puts the former entry point back.
    TalFunction_SetVectorcall((TalFunctionObject *)func, override_vectorcall);
    Tal_RETURN_NONE;
}

// Takes the arguments in tuple-and-dict form. None is not accepted for either of them, unlike in
// the two functions above: to pass no keywords the caller leaves the third argument out, and
// kwargs then stays null.
TalObject *talvectorcall_call(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    if (!_TalArg_CheckPositional("talvectorcall_call", nargs, 2, 3)) {
        return nullptr;
    }
    if (!TalTuple_Check(args[1])) {
        TalErr_SetString(TalExc_TypeError, "args must be a tuple");
        return nullptr;
    }
    TalObject *kwargs = nullptr;
    if (nargs == 3) {
        kwargs = args[2];
        if (!TalDict_Check(kwargs)) {
            TalErr_SetString(TalExc_TypeError, "kwargs must be a dict");
            return nullptr;
        }
    }
    return TalVectorcall_Call(args[0], args[1], kwargs);
}

/* ---- Classes made by make_vectorcall_class ---------------------------- */

TalObject *vectorcall_class_call(TalObject *, TalObject *, TalObject *) {
    return TalUnicode_FromString("tp_call");
}

TalObject *vectorcall_class_vectorcall(TalObject *, TalObject *const *, size_t, TalObject *) {
    return TalUnicode_FromString("vectorcall");
}

// Puts the fast-call function into one instance, in the field that the given type describes. The
// type is passed separately because an instance can carry several such fields: when one made class
// is the base of another, each adds its own, and the argument picks which of them is written.
TalObject *vectorcall_class_set_vectorcall(TalObject *self, TalObject *type) {
    if (!TalType_Check(type)) {
        _TalArg_BadArgument("set_vectorcall", "argument", "type", type);
        return nullptr;
    }
    // The offset is only meaningful inside an instance of that type. For an unrelated object the
    // write below would land on other data or past its end.
    if (!TalObject_TypeCheck(self, (TalTypeObject *)type)) {
        TalErr_Format(TalExc_TypeError, "expected %N instance", type);
        return nullptr;
    }
    Tal_ssize_t offset = ((TalTypeObject *)type)->tp_vectorcall_offset;
    // Zero means that the type declares no field. It can't be a real position, since the object
    // header starts there.
    if (offset == 0) {
        TalErr_Format(TalExc_TypeError, "type %N has no vectorcall offset", type);
        return nullptr;
    }
    *(vectorcallfunc *)((char *)self + offset) = vectorcall_class_vectorcall;
    Tal_RETURN_NONE;
}

TalMethodDef vectorcall_class_methods[] = {
    {"set_vectorcall", vectorcall_class_set_vectorcall, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

/* Rewritten before each creation: the runtime copies the table into the
   new type, so earlier classes keep the offset they were made with. */
TalMemberDef vectorcall_class_members[] = {
    {"__vectorcalloffset__", Tal_T_TALSSIZET, 0, Tal_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

TalType_Slot vectorcall_class_slots[] = {
    {Tal_tp_call, (void *)vectorcall_class_call},
    {Tal_tp_members, vectorcall_class_members},
    {Tal_tp_methods, vectorcall_class_methods},
    {0, nullptr},
};

// The zero basicsize is a placeholder: make_vectorcall_class fills it in for the chosen base
// before it hands the spec to the runtime.
TalType_Spec vectorcall_class_spec = {
    "_hostprobe.VectorcallClass", 0, 0, Tal_TPFLAGS_BASETYPE | Tal_TPFLAGS_HAVE_VECTORCALL, vectorcall_class_slots,
};

// Creates a class whose instances are one function pointer larger than those of the base, which is
// the plain base object type unless the caller names another.
TalObject *make_vectorcall_class(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    if (!_TalArg_CheckPositional("make_vectorcall_class", nargs, 0, 1)) {
        return nullptr;
    }
    TalTypeObject *base = &TalBaseObject_Type;
    if (nargs == 1) {
        if (!TalType_Check(args[0])) {
            _TalArg_BadArgument("make_vectorcall_class", "argument 1", "type", args[0]);
            return nullptr;
        }
        base = (TalTypeObject *)args[0];
    }
    // The new field starts where the base's instance ends, so it overlaps nothing inherited. With
    // 8-byte pointers and a base of 16 bytes, the offset is 16 and the size 24; a class made on
    // top of that one gets offset 24 and size 32. Both values must be set before the type is
    // created below.
    vectorcall_class_members[0].offset = base->tp_basicsize;
    vectorcall_class_spec.basicsize = (int)(base->tp_basicsize + sizeof(vectorcallfunc));
    return TalType_FromSpecWithBases(&vectorcall_class_spec, (TalObject *)base);
}

// Asks about the type and not about an instance: a set flag doesn't tell whether an instance's
// field already holds a function.
TalObject *has_vectorcall_flag(TalObject *, TalObject *type) {
    if (!TalType_Check(type)) {
        _TalArg_BadArgument("has_vectorcall_flag", "argument", "type", type);
        return nullptr;
    }
    return TalBool_FromLong(TalType_HasFeature((TalTypeObject *)type, Tal_TPFLAGS_HAVE_VECTORCALL));
}

// clang-format off
TalMethodDef vectorcall_methods[] = {
    {"talobject_fastcalldict", _TalCFunction_CAST(talobject_fastcalldict), METH_FASTCALL,
     "talobject_fastcalldict($module, func, func_args, kwargs, /)\n--\n\n"},
    {"talobject_vectorcall", _TalCFunction_CAST(talobject_vectorcall), METH_FASTCALL,
     "talobject_vectorcall($module, func, func_args, kwnames, /)\n--\n\n"},
    {"function_setvectorcall", function_setvectorcall, METH_O,
     "function_setvectorcall($module, func, /)\n--\n\n"},
    {"talvectorcall_call", _TalCFunction_CAST(talvectorcall_call), METH_FASTCALL,
     "talvectorcall_call($module, func, argstuple, kwargs=<unrepresentable>, /)\n--\n\n"},
    {"make_vectorcall_class", _TalCFunction_CAST(make_vectorcall_class), METH_FASTCALL,
     "make_vectorcall_class($module, base=<unrepresentable>, /)\n--\n\n"},
    {"has_vectorcall_flag", has_vectorcall_flag, METH_O,
     "has_vectorcall_flag($module, type, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

/* ---- Method-descriptor types ------------------------------------------ */

struct MethodDescriptorObject {
    TalObject_HEAD
    vectorcallfunc vectorcall;
};

// The base struct has to come first so that a pointer to this object can also be read as a
// MethodDescriptorObject. The object therefore has two fast-call fields, the inherited one and its
// own, at different offsets.
struct MethodDescriptor2Object {
    MethodDescriptorObject base;
    vectorcallfunc vectorcall;
};

/* True when the base type's fast-call field of the instance is set. */
TalObject *method_descriptor_vectorcall(TalObject *callable, TalObject *const *, size_t, TalObject *) {
    return TalBool_FromLong(((MethodDescriptorObject *)callable)->vectorcall != nullptr);
}

TalObject *method_descriptor_new(TalTypeObject *type, TalObject *, TalObject *) {
    MethodDescriptorObject *op = (MethodDescriptorObject *)type->tp_alloc(type, 0);
    if (op == nullptr) {
        return nullptr;
    }
    op->vectorcall = method_descriptor_vectorcall;
    return (TalObject *)op;
}

// Without an instance, as when the attribute is read from the class, the descriptor comes back
// unbound. Otherwise the result is a bound method that supplies obj as the first argument. Both
// paths return a new reference.
TalObject *method_descriptor_get(TalObject *func, TalObject *obj, TalObject *) {
    if (obj == Tal_None || obj == nullptr) {
        return Tal_NewRef(func);
    }
    return TalMethod_New(func, obj);
}

// Never binds. Reading the descriptor through an instance gives the descriptor itself, so a call
// passes on only the arguments that were written out, and call_returning_args can show them.
TalObject *nop_get(TalObject *func, TalObject *, TalObject *) { return Tal_NewRef(func); }

TalObject *call_returning_args(TalObject *, TalObject *args, TalObject *) { return Tal_NewRef(args); }

// The offset names the field that method_descriptor_new fills, and tp_call goes through that same
// field, so ordinary calls and fast calls end in the same function.
TalTypeObject MethodDescriptorBase_Type = {
    .ob_base = TalVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "MethodDescriptorBase",
    .tp_basicsize = sizeof(MethodDescriptorObject),
    .tp_vectorcall_offset = offsetof(MethodDescriptorObject, vectorcall),
    .tp_call = TalVectorcall_Call,
    .tp_flags = Tal_TPFLAGS_METHOD_DESCRIPTOR | Tal_TPFLAGS_BASETYPE | Tal_TPFLAGS_HAVE_VECTORCALL,
    .tp_descr_get = method_descriptor_get,
    .tp_new = method_descriptor_new,
};

TalTypeObject MethodDescriptorDerived_Type = {
    .ob_base = TalVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "MethodDescriptorDerived",
    .tp_flags = Tal_TPFLAGS_BASETYPE,
};

TalTypeObject MethodDescriptorNopGet_Type = {
    .ob_base = TalVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "MethodDescriptorNopGet",
    .tp_call = call_returning_args,
    .tp_flags = Tal_TPFLAGS_BASETYPE,
    .tp_descr_get = nop_get,
};

TalObject *method_descriptor2_new(TalTypeObject *type, TalObject *, TalObject *) {
    MethodDescriptor2Object *op = TalObject_New(MethodDescriptor2Object, type);
    if (op == nullptr) {
        return nullptr;
    }
    // The inherited field is set to null explicitly, because method_descriptor_vectorcall reads it
    // and its answer must not depend on what the memory held before.
    op->base.vectorcall = nullptr;
    op->vectorcall = method_descriptor_vectorcall;
    return (TalObject *)op;
}

// The offset points to this type's own field and replaces the one from the base type, whose field
// stays null in these instances.
TalTypeObject MethodDescriptor2_Type = {
    .ob_base = TalVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "MethodDescriptor2",
    .tp_basicsize = sizeof(MethodDescriptor2Object),
    .tp_vectorcall_offset = offsetof(MethodDescriptor2Object, vectorcall),
    .tp_call = TalVectorcall_Call,
    .tp_flags = Tal_TPFLAGS_BASETYPE | Tal_TPFLAGS_HAVE_VECTORCALL,
    .tp_new = method_descriptor2_new,
};

}  // namespace

int hostprobe_init_vectorcall(TalObject *m) {
    if (TalModule_AddFunctions(m, vectorcall_methods) < 0 ||
        TalModule_AddType(m, &MethodDescriptorBase_Type) < 0) {
        return -1;
    }
    for (TalTypeObject *type :
         {&MethodDescriptorDerived_Type, &MethodDescriptorNopGet_Type, &MethodDescriptor2_Type}) {
        // The static definitions leave the base open, so it has to be set before the type is
        // added, because adding a type also finishes it and settles what it inherits.
        // MethodDescriptorBase_Type is already added at this point.
        type->tp_base = &MethodDescriptorBase_Type;
        if (TalModule_AddType(m, type) < 0) {
            return -1;
        }
    }
    return 0;
}
