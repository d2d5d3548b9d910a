/* _hostprobe unit docstring: functions and methods whose documentation
   strings are the test data, so that Talvo code can see what the runtime
   makes of empty, missing, valid, invalid and unrepresentable signatures. */
#include "hostprobe.h"

namespace {

/* Every entry of the unit: ignores its arguments. */
TalObject *test_with_docstring(TalObject *, TalObject *) { Tal_RETURN_NONE; }

// Has neither a "name(...)" first line nor a "--" line, so the runtime finds no signature to split
// off. One text serves both the module functions and the methods of DocStringNoSignatureTest, so
// any difference in what the runtime reports for them comes from the call flags, not from the
// wording.
#define NO_SIGNATURE "This docstring has no signature."
// Must stay a plain string literal: the tables place it straight after other literals, and the
// compiler joins adjacent literals into one docstring.
#define UNREPRESENTABLE "This docstring has a signature with unrepresentable default."

// clang-format off
TalMethodDef docstring_functions[] = {
    {"docstring_empty", test_with_docstring, METH_VARARGS, ""},
    {"docstring_no_signature", test_with_docstring, METH_VARARGS, NO_SIGNATURE},
    {"docstring_no_signature_noargs", test_with_docstring, METH_NOARGS, NO_SIGNATURE},
    {"docstring_no_signature_o", test_with_docstring, METH_O, NO_SIGNATURE},
    {"docstring_with_invalid_signature", test_with_docstring, METH_VARARGS,
     "docstring_with_invalid_signature($module, /, boo)\n"
     "\n"
     "This docstring has an invalid signature."},
    {"docstring_with_invalid_signature2", test_with_docstring, METH_VARARGS,
     "docstring_with_invalid_signature2($module, /, boo)\n"
     "\n"
     "--\n"
     "\n"
     "This docstring also has an invalid signature."},
    {"docstring_with_signature", test_with_docstring, METH_VARARGS,
     "docstring_with_signature($module, /, sig)\n"
     "--\n"
     "\n"
     "This docstring has a valid signature."},
    {"docstring_with_signature_and_extra_newlines", test_with_docstring, METH_VARARGS,
     "docstring_with_signature_and_extra_newlines($module, /, parameter)\n"
     "--\n"
     "\n"
     "\n"
     "This docstring has a valid signature and some extra newlines."},
    {"docstring_with_signature_but_no_doc", test_with_docstring, METH_VARARGS,
     "docstring_with_signature_but_no_doc($module, /, sig)\n"
     "--\n"
     "\n"},
    {"docstring_with_signature_with_defaults", test_with_docstring, METH_VARARGS,
     "docstring_with_signature_with_defaults(module, s='avocado',\n"
     "        b=b'bytes', d=3.14, i=35, n=None, t=True, f=False,\n"
     "        local=the_number_three, sys=sys.maxsize,\n"
     "        exp=sys.maxsize - 1)\n"
     "--\n"
     "\n"
     "\n"
     "\n"
     "This docstring has a valid signature with parameters,\n"
     "and the parameters take defaults of varying types."},
    {"no_docstring", test_with_docstring, METH_VARARGS, nullptr},
    {"test_with_docstring", test_with_docstring, METH_VARARGS, "This is a pretty normal docstring."},
    {"func_with_unrepresentable_signature", test_with_docstring, METH_VARARGS,
     "func_with_unrepresentable_signature($module, /, a, b=<x>)\n"
     "--\n"
     "\n"
     UNREPRESENTABLE},
    {nullptr, nullptr, 0, nullptr},
};

// Pairs METH_NOARGS and METH_O with four bindings: instance, class, static and coexist, eight
// entries in all. One handler can serve them because it reads neither of its parameters, whatever
// object the binding passes first. The null entry ends the table.
TalMethodDef no_signature_methods[] = {
    {"meth_noargs", test_with_docstring, METH_NOARGS, NO_SIGNATURE},
    {"meth_o", test_with_docstring, METH_O, NO_SIGNATURE},
    {"meth_noargs_class", test_with_docstring, METH_NOARGS | METH_CLASS, NO_SIGNATURE},
    {"meth_o_class", test_with_docstring, METH_O | METH_CLASS, NO_SIGNATURE},
    {"meth_noargs_static", test_with_docstring, METH_NOARGS | METH_STATIC, NO_SIGNATURE},
    {"meth_o_static", test_with_docstring, METH_O | METH_STATIC, NO_SIGNATURE},
    {"meth_noargs_coexist", test_with_docstring, METH_NOARGS | METH_COEXIST, NO_SIGNATURE},
    {"meth_o_coexist", test_with_docstring, METH_O | METH_COEXIST, NO_SIGNATURE},
    {nullptr, nullptr, 0, nullptr},
};

// Each docstring follows the layout the runtime can split: a first line that repeats the method's
// name, then "--", an empty line and the prose. The default <x> is not an expression, so it cannot
// be turned into a value, while ONE is a name that hostprobe_init_docstring puts into the module.
// The static method's signature has no $self or $type because a static method gets no receiver.
TalMethodDef unrepresentable_methods[] = {
    {"meth", test_with_docstring, METH_VARARGS,
     "meth($self, /, a, b=<x>)\n"
     "--\n"
     "\n"
     UNREPRESENTABLE},
    {"classmeth", test_with_docstring, METH_VARARGS | METH_CLASS,
     "classmeth($type, /, a, b=<x>)\n"
     "--\n"
     "\n"
     UNREPRESENTABLE},
    {"staticmeth", test_with_docstring, METH_VARARGS | METH_STATIC,
     "staticmeth(a, b=<x>)\n"
     "--\n"
     "\n"
     UNREPRESENTABLE},
    {"with_default", test_with_docstring, METH_VARARGS,
     "with_default($self, /, x=ONE)\n"
     "--\n"
     "\n"
     "This instance method has a default parameter value from the module scope."},
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

TalTypeObject DocStringNoSignatureTest_Type = {
    .ob_base = TalVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "_hostprobe.DocStringNoSignatureTest",
    .tp_basicsize = sizeof(TalObject),
    .tp_methods = no_signature_methods,
    .tp_new = TalType_GenericNew,
};

// Instances are a bare object header with no fields of their own, so the generic constructor is
// enough and no custom cleanup is needed.
TalTypeObject DocStringUnrepresentableSignatureTest_Type = {
    .ob_base = TalVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "_hostprobe.DocStringUnrepresentableSignatureTest",
    .tp_basicsize = sizeof(TalObject),
    .tp_methods = unrepresentable_methods,
    .tp_new = TalType_GenericNew,
};

}  // namespace

// Fills module m with the function table, the two types and the constant ONE. Returns 0 on success
// and -1 at the first step that fails.
int hostprobe_init_docstring(TalObject *m) {
    // The || chain stops at the first failure, so later additions are not tried while an error is
    // pending.
    if (TalModule_AddFunctions(m, docstring_functions) < 0 ||
        TalModule_AddType(m, &DocStringNoSignatureTest_Type) < 0 ||
        TalModule_AddType(m, &DocStringUnrepresentableSignatureTest_Type) < 0) {
        return -1;
    }
    TalObject *one = TalLong_FromLong(1);
    // On success the module takes over the reference to one, so it is released here only on the
    // failure path. Releasing it after success would drop the module's own reference.
    if (TalModule_AddObject(m, "ONE", one) < 0) {
        // The X form also accepts null, which one holds if creating the integer failed.
        Tal_XDECREF(one);
        return -1;
    }
    return 0;
}
