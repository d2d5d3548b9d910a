/* Calling objects: the fast-call ("vectorcall") convention, which is the
   runtime's own, the fall-back through the type's call slot with a tuple
   and a dict, and the convenience call functions built on them (format
   strings, argument lists ended by NULL, method calls by name). Part of
   libtalvo3.14, built from runtime/src with the rest of the runtime. */
#include "internal/call.h"
#include "internal/state.h"

#include <cstdarg>
#include <vector>

namespace {

constexpr const char *kRecursionWhere = " while calling a Talvo object";

/* Argument arrays of up to this many items live on the C stack. */
constexpr Tal_ssize_t kSmallStack = 8;

TalObject *call_null_error(void) {
    if (!TalErr_Occurred()) {
        TalErr_SetString(TalExc_SystemError, "null argument to internal routine");
    }
    return nullptr;
}

TalObject *call_not_callable(TalObject *callable) {
    TalErr_Format(TalExc_TypeError, "'%.200s' object is not callable", Tal_TYPE(callable)->tp_name);
    return nullptr;
}

/* An argument array with room for one scratch slot in front, so that the
   callee may be told TAL_VECTORCALL_ARGUMENTS_OFFSET. */
class CallStack {
public:
    bool init(Tal_ssize_t n) {
        if (n + 1 <= kSmallStack) {
            items_ = small_;
            return true;
        }
        if ((size_t)n >= (size_t)TAL_SSIZE_T_MAX / sizeof(TalObject *)) {
            TalErr_NoMemory();
            return false;
        }
        heap_ = (TalObject **)TalMem_Malloc((size_t)(n + 1) * sizeof(TalObject *));
        if (heap_ == nullptr) {
            TalErr_NoMemory();
            return false;
        }
        items_ = heap_;
        return true;
    }
    ~CallStack() { TalMem_Free(heap_); }
    TalObject **args() { return items_ + 1; } /* items_[0] is the scratch slot */

private:
    TalObject *small_[kSmallStack] = {};
    TalObject **heap_ = nullptr;
    TalObject **items_ = nullptr;
};

/* Turns a dict of keyword arguments into values after the positional ones
   and a tuple of names. The values are borrowed from the dict. 0 or -1. */
int call_unpack_dict(TalObject *const *args, Tal_ssize_t nargs, TalObject *kwargs, CallStack &stack,
                     TalObject **kwnames_out) {
    Tal_ssize_t nkw = TalDict_Size(kwargs);
    if (!stack.init(nargs + nkw)) {
        return -1;
    }
    TalObject *kwnames = TalTuple_New(nkw);
    if (kwnames == nullptr) {
        return -1;
    }
    TalObject **out = stack.args();
    for (Tal_ssize_t i = 0; i < nargs; i++) {
        out[i] = args[i];
    }
    Tal_ssize_t pos = 0, i = 0;
    TalObject *key, *value;
    while (TalDict_Next(kwargs, &pos, &key, &value)) {
        if (!TalUnicode_Check(key)) {
            TalErr_SetString(TalExc_TypeError, "keywords must be strings");
            Tal_DECREF(kwnames);
            return -1;
        }
        TalTuple_SET_ITEM(kwnames, i, Tal_NewRef(key));
        out[nargs + i] = value;
        i++;
    }
    *kwnames_out = kwnames;
    return 0;
}

/* Calls a callable that has a fast-call function with a tuple and an
   optional dict. */
TalObject *call_vectorcall_with_dict(TalObject *callable, vectorcallfunc func, TalObject *const *args,
                                     Tal_ssize_t nargs, TalObject *kwargs) {
    if (kwargs == nullptr || TalDict_Size(kwargs) == 0) {
        return _TalCall_CheckResult(callable, func(callable, args, (size_t)nargs, nullptr));
    }
    CallStack stack;
    TalObject *kwnames = nullptr;
    if (call_unpack_dict(args, nargs, kwargs, stack, &kwnames) < 0) {
        return nullptr;
    }
    TalObject *result = func(callable, stack.args(), (size_t)nargs | TAL_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
    Tal_DECREF(kwnames);
    return _TalCall_CheckResult(callable, result);
}

/* Calls through the type's call slot, with the recursion guard. */
TalObject *call_tp_call(TalObject *callable, TalObject *args, TalObject *kwargs) {
    ternaryfunc call = Tal_TYPE(callable)->tp_call;
    if (call == nullptr) {
        return call_not_callable(callable);
    }
    if (Tal_EnterRecursiveCall(kRecursionWhere)) {
        return nullptr;
    }
    TalObject *result = call(callable, args, kwargs);
    Tal_LeaveRecursiveCall();
    return _TalCall_CheckResult(callable, result);
}

/* Calls callable with the value a format builds: a tuple is the argument
   tuple, anything else the one argument. No format means no arguments. */
TalObject *call_with_format(TalObject *callable, const char *format, va_list va) {
    if (format == nullptr || *format == '\0') {
        return TalObject_CallNoArgs(callable);
    }
    TalObject *built = Tal_VaBuildValue(format, va);
    if (built == nullptr) {
        return nullptr;
    }
    TalObject *result;
    if (TalTuple_Check(built)) {
        result = TalObject_Call(callable, built, nullptr);
    } else {
        result = TalObject_CallOneArg(callable, built);
    }
    Tal_DECREF(built);
    return result;
}

TalObject *call_attr_with_format(TalObject *callable, const char *format, va_list va) {
    if (!TalCallable_Check(callable)) {
        TalErr_Format(TalExc_TypeError, "attribute of type '%.200s' is not callable", Tal_TYPE(callable)->tp_name);
        return nullptr;
    }
    return call_with_format(callable, format, va);
}

/* The method forms: callable is the looked-up attribute (NULL when the
   lookup failed), whose reference this takes. */
TalObject *call_method_with_format(TalObject *callable, const char *format, va_list va) {
    if (callable == nullptr) {
        return nullptr;
    }
    TalObject *result = call_attr_with_format(callable, format, va);
    Tal_DECREF(callable);
    return result;
}

/* Collects the arguments of a NULL-ended list into stack (after `first`
   leading slots that the caller fills). Returns the count or -1. */
Tal_ssize_t call_collect_objargs(va_list va, Tal_ssize_t first, CallStack &stack) {
    va_list count;
    va_copy(count, va);
    Tal_ssize_t n = 0;
    while (va_arg(count, TalObject *) != nullptr) {
        n++;
    }
    va_end(count);
    if (!stack.init(first + n)) {
        return -1;
    }
    TalObject **out = stack.args();
    for (Tal_ssize_t i = 0; i < n; i++) {
        out[first + i] = va_arg(va, TalObject *);
    }
    return first + n;
}

}  // namespace

/* ---- result checks -------------------------------------------------- */

TalObject *_TalCall_CheckResult(TalObject *callable, TalObject *result) {
    if (result == nullptr) {
        if (!TalErr_Occurred()) {
            if (callable != nullptr) {
                TalErr_Format(TalExc_SystemError, "%R returned NULL without setting an exception", callable);
            } else {
                TalErr_SetString(TalExc_SystemError, "NULL result without error in call");
            }
        }
        return nullptr;
    }
    if (TalErr_Occurred()) {
        Tal_DECREF(result);
        if (callable != nullptr) {
            _TalErr_FormatFromCause(TalExc_SystemError, "%R returned a result with an exception set", callable);
        } else {
            _TalErr_FormatFromCause(TalExc_SystemError, "result with an exception set");
        }
        return nullptr;
    }
    return result;
}

/* ---- the fast-call protocol ----------------------------------------- */

vectorcallfunc TalVectorcall_Function(TalObject *callable) {
    TalTypeObject *tp = Tal_TYPE(callable);
    if (!TalType_HasFeature(tp, Tal_TPFLAGS_HAVE_VECTORCALL) || tp->tp_vectorcall_offset <= 0) {
        return nullptr;
    }
    vectorcallfunc func;
    memcpy(&func, (char *)callable + tp->tp_vectorcall_offset, sizeof(func));
    return func;
}

TalObject *TalObject_Vectorcall(TalObject *callable, TalObject *const *args, size_t nargsf, TalObject *kwnames) {
    if (callable == nullptr) {
        return call_null_error();
    }
    vectorcallfunc func = TalVectorcall_Function(callable);
    if (func == nullptr) {
        return _TalObject_MakeTpCall(callable, args, TalVectorcall_NARGS(nargsf), kwnames);
    }
    return _TalCall_CheckResult(callable, func(callable, args, nargsf, kwnames));
}

TalObject *_TalObject_MakeTpCall(TalObject *callable, TalObject *const *args, Tal_ssize_t nargs,
                                 TalObject *keywords) {
    if (Tal_TYPE(callable)->tp_call == nullptr) {
        return call_not_callable(callable);
    }
    TalObject *argstuple = _TalTuple_FromArray(args, nargs);
    if (argstuple == nullptr) {
        return nullptr;
    }
    /* keywords is a tuple of names whose values follow the positional
       arguments, or a dict of keyword arguments. */
    TalObject *kwdict = nullptr;
    bool own_dict = false;
    if (keywords != nullptr) {
        if (TalDict_Check(keywords)) {
            kwdict = TalDict_Size(keywords) ? keywords : nullptr;
        } else if (TalTuple_GET_SIZE(keywords) > 0) {
            kwdict = _TalStack_AsDict(args + nargs, keywords);
            if (kwdict == nullptr) {
                Tal_DECREF(argstuple);
                return nullptr;
            }
            own_dict = true;
        }
    }
    TalObject *result = call_tp_call(callable, argstuple, kwdict);
    Tal_DECREF(argstuple);
    if (own_dict) {
        Tal_DECREF(kwdict);
    }
    return result;
}

TalObject *_TalStack_AsDict(TalObject *const *values, TalObject *kwnames) {
    Tal_ssize_t n = TalTuple_GET_SIZE(kwnames);
    TalObject *dict = _TalDict_NewPresized(n);
    if (dict == nullptr) {
        return nullptr;
    }
    for (Tal_ssize_t i = 0; i < n; i++) {
        if (TalDict_SetItem(dict, TalTuple_GET_ITEM(kwnames, i), values[i]) < 0) {
            Tal_DECREF(dict);
            return nullptr;
        }
    }
    return dict;
}

TalObject *TalVectorcall_Call(TalObject *callable, TalObject *tuple, TalObject *dict) {
    vectorcallfunc func = TalVectorcall_Function(callable);
    if (func == nullptr) {
        TalErr_Format(TalExc_TypeError, "'%.200s' object does not support vectorcall",
                      Tal_TYPE(callable)->tp_name);
        return nullptr;
    }
    return call_vectorcall_with_dict(callable, func, _TalTuple_ITEMS(tuple), TalTuple_GET_SIZE(tuple), dict);
}

TalObject *TalObject_VectorcallDict(TalObject *callable, TalObject *const *args, size_t nargsf,
                                    TalObject *kwdict) {
    if (callable == nullptr) {
        return call_null_error();
    }
    Tal_ssize_t nargs = TalVectorcall_NARGS(nargsf);
    if (kwdict == nullptr || TalDict_Size(kwdict) == 0) {
        return TalObject_Vectorcall(callable, args, nargsf, nullptr);
    }
    vectorcallfunc func = TalVectorcall_Function(callable);
    if (func == nullptr) {
        return _TalObject_MakeTpCall(callable, args, nargs, kwdict);
    }
    return call_vectorcall_with_dict(callable, func, args, nargs, kwdict);
}

TalObject *_TalObject_FastCall(TalObject *callable, TalObject *const *args, Tal_ssize_t nargs) {
    return TalObject_Vectorcall(callable, args, (size_t)nargs, nullptr);
}

/* ---- tuple-and-dict calls -------------------------------------------- */

TalObject *TalObject_Call(TalObject *callable, TalObject *args, TalObject *kwargs) {
    if (callable == nullptr || args == nullptr) {
        return call_null_error();
    }
    if (!TalTuple_Check(args)) {
        TalErr_SetString(TalExc_TypeError, "argument list must be a tuple");
        return nullptr;
    }
    if (kwargs != nullptr && !TalDict_Check(kwargs)) {
        TalErr_SetString(TalExc_TypeError, "keyword list must be a dictionary");
        return nullptr;
    }
    vectorcallfunc func = TalVectorcall_Function(callable);
    if (func != nullptr) {
        return call_vectorcall_with_dict(callable, func, _TalTuple_ITEMS(args), TalTuple_GET_SIZE(args), kwargs);
    }
    return call_tp_call(callable, args, kwargs);
}

TalObject *TalObject_CallObject(TalObject *callable, TalObject *args) {
    if (args == nullptr) {
        return TalObject_CallNoArgs(callable);
    }
    return TalObject_Call(callable, args, nullptr);
}

TalObject *TalObject_CallNoArgs(TalObject *callable) {
    return TalObject_Vectorcall(callable, nullptr, 0, nullptr);
}

TalObject *TalObject_CallOneArg(TalObject *callable, TalObject *arg) {
    TalObject *stack[2] = {nullptr, arg};
    return TalObject_Vectorcall(callable, stack + 1, 1 | TAL_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

TalObject *TalObject_CallFunction(TalObject *callable, const char *format, ...) {
    if (callable == nullptr) {
        return call_null_error();
    }
    va_list va;
    va_start(va, format);
    TalObject *result = call_with_format(callable, format, va);
    va_end(va);
    return result;
}

TalObject *TalObject_CallMethod(TalObject *obj, const char *name, const char *format, ...) {
    if (obj == nullptr || name == nullptr) {
        return call_null_error();
    }
    TalObject *callable = TalObject_GetAttrString(obj, name);
    va_list va;
    va_start(va, format);
    TalObject *result = call_method_with_format(callable, format, va);
    va_end(va);
    return result;
}

TalObject *_TalObject_CallMethod(TalObject *obj, TalObject *name, const char *format, ...) {
    if (obj == nullptr || name == nullptr) {
        return call_null_error();
    }
    TalObject *callable = TalObject_GetAttr(obj, name);
    va_list va;
    va_start(va, format);
    TalObject *result = call_method_with_format(callable, format, va);
    va_end(va);
    return result;
}

TalObject *TalObject_CallFunctionObjArgs(TalObject *callable, ...) {
    if (callable == nullptr) {
        return call_null_error();
    }
    CallStack stack;
    va_list va;
    va_start(va, callable);
    Tal_ssize_t n = call_collect_objargs(va, 0, stack);
    va_end(va);
    if (n < 0) {
        return nullptr;
    }
    return TalObject_Vectorcall(callable, stack.args(), (size_t)n | TAL_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

/* ---- method calls by name ------------------------------------------- */

namespace {

/* Finds the attribute `name` of obj for a call. When it is a plain method
   descriptor of the type (and no instance attribute hides it), it is
   returned unbound and *unbound is set: the caller passes obj as the first
   argument. Otherwise the bound attribute is returned. */
TalObject *call_get_method(TalObject *obj, TalObject *name, bool *unbound) {
    *unbound = false;
    TalTypeObject *tp = Tal_TYPE(obj);
    if (tp->tp_getattro == TalObject_GenericGetAttr && TalUnicode_Check(name)) {
        TalObject *descr = _TalType_Lookup(tp, name);
        if (descr != nullptr && TalType_HasFeature(Tal_TYPE(descr), Tal_TPFLAGS_METHOD_DESCRIPTOR)) {
            bool shadowed = false;
            if (tp->tp_dictoffset != 0 || TalType_HasFeature(tp, Tal_TPFLAGS_MANAGED_DICT)) {
                TalObject **dictptr = _TalObject_GetDictPtr(obj);
                if (dictptr != nullptr && *dictptr != nullptr) {
                    int found = TalDict_Contains(*dictptr, name);
                    if (found < 0) {
                        return nullptr;
                    }
                    shadowed = found != 0;
                }
            }
            if (!shadowed) {
                *unbound = true;
                return Tal_NewRef(descr);
            }
        }
    }
    return TalObject_GetAttr(obj, name);
}

}  // namespace

TalObject *TalObject_VectorcallMethod(TalObject *name, TalObject *const *args, size_t nargsf, TalObject *kwnames) {
    if (name == nullptr || args == nullptr || TalVectorcall_NARGS(nargsf) < 1) {
        return call_null_error();
    }
    bool unbound;
    TalObject *callable = call_get_method(args[0], name, &unbound);
    if (callable == nullptr) {
        return nullptr;
    }
    TalObject *result;
    if (unbound) {
        /* args[-1] is not ours to lend: the callee sees args itself. */
        result = TalObject_Vectorcall(callable, args, nargsf & ~TAL_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
    } else {
        /* Skip self. A caller that lent args[-1] has lent args[0] to the
           onward call too, so the flag stays as it is. */
        result = TalObject_Vectorcall(callable, args + 1, nargsf - 1, kwnames);
    }
    Tal_DECREF(callable);
    return result;
}

TalObject *TalObject_CallMethodObjArgs(TalObject *obj, TalObject *name, ...) {
    if (obj == nullptr || name == nullptr) {
        return call_null_error();
    }
    CallStack stack;
    va_list va;
    va_start(va, name);
    Tal_ssize_t n = call_collect_objargs(va, 1, stack);
    va_end(va);
    if (n < 0) {
        return nullptr;
    }
    stack.args()[0] = obj;
    return TalObject_VectorcallMethod(name, stack.args(), (size_t)n | TAL_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

TalObject *TalObject_CallMethodNoArgs(TalObject *obj, TalObject *name) {
    if (obj == nullptr) {
        return call_null_error();
    }
    TalObject *stack[1] = {obj};
    return TalObject_VectorcallMethod(name, stack, 1 | TAL_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

TalObject *TalObject_CallMethodOneArg(TalObject *obj, TalObject *name, TalObject *arg) {
    if (obj == nullptr || arg == nullptr) {
        return call_null_error();
    }
    TalObject *stack[2] = {obj, arg};
    return TalObject_VectorcallMethod(name, stack, 2 | TAL_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

/* ---- start-up of the call area ----------------------------------------- */

namespace {

void call_at_exit(void *) { _TalImport_ClearInterpreter(_TalInterpreterState_GET()); }

}  // namespace

int _TalCall_InitTypes(void) {
    TalTypeObject *const types[] = {
        &TalCFunction_Type,     &TalCMethod_Type,
        &TalMethod_Type,        &TalInstanceMethod_Type,
        &TalModule_Type,        &TalModuleDef_Type,
        &TalCapsule_Type,       &_TalWeakref_RefType,
        &_TalWeakref_ProxyType, &_TalWeakref_CallableProxyType,
    };
    for (TalTypeObject *type : types) {
        if (TalType_Ready(type) < 0) {
            return -1;
        }
    }
    if (_TalModule_InitNames() < 0) {
        return -1;
    }
    return TalUnstable_AtExit(_TalInterpreterState_GET(), call_at_exit, nullptr);
}
