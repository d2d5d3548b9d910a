/* _hostprobe unit function: the runtime's function-object getters and
   setters, arguments passed on unchanged (None stays None). */
#include "hostprobe.h"

namespace {

// Reads and replaces the parts of a function object through the runtime's own calls. The getters
// receive borrowed pointers and add a reference before returning, since a method's result belongs
// to its caller. Code, globals and module pass a null straight on, while defaults, keyword
// defaults and closure go through optional_field, which separates an absent value from an error.
// The setters share call_setter and differ only in the runtime function they give it.
TalObject *function_get_code(TalObject *, TalObject *func) { return Tal_XNewRef(TalFunction_GetCode(func)); }

TalObject *function_get_globals(TalObject *, TalObject *func) { return Tal_XNewRef(TalFunction_GetGlobals(func)); }

TalObject *function_get_module(TalObject *, TalObject *func) { return Tal_XNewRef(TalFunction_GetModule(func)); }

/* A borrowed optional field: null with an error stays null, null without
   one reads as None. */
TalObject *optional_field(TalObject *value) {
    if (value != nullptr) {
        return Tal_NewRef(value);
    }
    // Null alone is ambiguous, so the pending error decides: a function without defaults gives
    // None, a failed lookup gives null.
    if (TalErr_Occurred()) {
        return nullptr;
    }
    Tal_RETURN_NONE;
}

TalObject *function_get_defaults(TalObject *, TalObject *func) {
    return optional_field(TalFunction_GetDefaults(func));
}

TalObject *function_get_kw_defaults(TalObject *, TalObject *func) {
    return optional_field(TalFunction_GetKwDefaults(func));
}

TalObject *function_get_closure(TalObject *, TalObject *func) {
    return optional_field(TalFunction_GetClosure(func));
}

/* The three setters: "OO" (func, value), None on success. */
TalObject *call_setter(TalObject *args, int (*set)(TalObject *, TalObject *)) {
    // Both pointers are borrowed from args, which outlives this call, so nothing is released here.
    TalObject *func, *value;
    if (!TalArg_ParseTuple(args, "OO", &func, &value)) {
        return nullptr;
    }
    // A negative return means the setter has already set its exception, which is passed on
    // untouched.
    if (set(func, value) < 0) {
        return nullptr;
    }
    Tal_RETURN_NONE;
}

TalObject *function_set_defaults(TalObject *, TalObject *args) {
    return call_setter(args, TalFunction_SetDefaults);
}

TalObject *function_set_kw_defaults(TalObject *, TalObject *args) {
    return call_setter(args, TalFunction_SetKwDefaults);
}

TalObject *function_set_closure(TalObject *, TalObject *args) { return call_setter(args, TalFunction_SetClosure); }

// The setters are METH_VARARGS because call_setter parses a tuple of two; the getters take the
// function itself.
TalMethodDef function_methods[] = {
    {"function_get_code", function_get_code, METH_O, nullptr},
    {"function_get_globals", function_get_globals, METH_O, nullptr},
    {"function_get_module", function_get_module, METH_O, nullptr},
    {"function_get_defaults", function_get_defaults, METH_O, nullptr},
    {"function_set_defaults", function_set_defaults, METH_VARARGS, nullptr},
    {"function_get_kw_defaults", function_get_kw_defaults, METH_O, nullptr},
    {"function_set_kw_defaults", function_set_kw_defaults, METH_VARARGS, nullptr},
    {"function_get_closure", function_get_closure, METH_O, nullptr},
    {"function_set_closure", function_set_closure, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int hostprobe_init_function(TalObject *m) { return TalModule_AddFunctions(m, function_methods); }
