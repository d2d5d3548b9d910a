/* _stableprobe unit eval: the current frame's namespaces and the recursion
   limit. Level 1. */
#define TAL_STABLE_INTERFACE 1
#include "stableprobe.h"

namespace {

/* The argument is passed as given: None stays the None object. */
TalObject *eval_get_func_name(TalObject *, TalObject *func) {
    // The runtime gives a C string, so a new string object is made from it for the caller.
    return TalUnicode_FromString(TalEval_GetFuncName(func));
}

TalObject *eval_get_func_desc(TalObject *, TalObject *func) {
    return TalUnicode_FromString(TalEval_GetFuncDesc(func));
}

// The runtime lends this reference, and borrowed_result makes it one the caller may own. The same
// holds for the globals, the builtins and the frame below.
TalObject *eval_getlocals(TalObject *, TalObject *) { return borrowed_result(TalEval_GetLocals()); }

TalObject *eval_getglobals(TalObject *, TalObject *) { return borrowed_result(TalEval_GetGlobals()); }

TalObject *eval_getbuiltins(TalObject *, TalObject *) { return borrowed_result(TalEval_GetBuiltins()); }

TalObject *eval_getframe(TalObject *, TalObject *) {
    // The frame has its own pointer type, and the cast gives the helper the object pointer it
    // takes.
    return borrowed_result(reinterpret_cast<TalObject *>(TalEval_GetFrame()));
}

// These three frame calls already return a reference of their own, so the result goes out as it
// is. Sending it through borrowed_result would count it twice and leak it.
TalObject *eval_getframe_builtins(TalObject *, TalObject *) { return TalEval_GetFrameBuiltins(); }

TalObject *eval_getframe_globals(TalObject *, TalObject *) { return TalEval_GetFrameGlobals(); }

TalObject *eval_getframe_locals(TalObject *, TalObject *) { return TalEval_GetFrameLocals(); }

TalObject *eval_get_recursion_limit(TalObject *, TalObject *) { return TalLong_FromLong(Tal_GetRecursionLimit()); }

TalObject *eval_set_recursion_limit(TalObject *, TalObject *args) {
    int limit;
    // An integer that does not fit a C int fails here, before the limit is touched.
    if (!TalArg_ParseTuple(args, "i", &limit)) return nullptr;
    // The new limit outlasts this call. A caller that wants the old one back has to read it first
    // with eval_get_recursion_limit.
    Tal_SetRecursionLimit(limit);
    return Tal_NewRef(Tal_None);
}

// Functions marked METH_NOARGS ignore both parameters; the setter takes a tuple, so its limit goes
// through the parser.
TalMethodDef methods[] = {
    {"eval_get_func_name", eval_get_func_name, METH_O, nullptr},
    {"eval_get_func_desc", eval_get_func_desc, METH_O, nullptr},
    {"eval_getlocals", eval_getlocals, METH_NOARGS, nullptr},
    {"eval_getglobals", eval_getglobals, METH_NOARGS, nullptr},
    {"eval_getbuiltins", eval_getbuiltins, METH_NOARGS, nullptr},
    {"eval_getframe", eval_getframe, METH_NOARGS, nullptr},
    {"eval_getframe_builtins", eval_getframe_builtins, METH_NOARGS, nullptr},
    {"eval_getframe_globals", eval_getframe_globals, METH_NOARGS, nullptr},
    {"eval_getframe_locals", eval_getframe_locals, METH_NOARGS, nullptr},
    {"eval_get_recursion_limit", eval_get_recursion_limit, METH_NOARGS, nullptr},
    {"eval_set_recursion_limit", eval_set_recursion_limit, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int stableprobe_init_eval(TalObject *module) { return TalModule_AddFunctions(module, methods) < 0 ? -1 : 0; }
