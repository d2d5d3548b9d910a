/* _hostprobe unit import: importing a module and fetching one attribute,
   under the names of the runtime functions wrapped (None means null). */
#include "hostprobe.h"

namespace {

TalObject *none_as_null(TalObject *obj) { return obj == Tal_None ? nullptr : obj; }

TalObject *import_module_attr(TalObject *, TalObject *args) {
    TalObject *module, *attribute;
    if (!TalArg_ParseTuple(args, "OO", &module, &attribute)) {
        return nullptr;
    }
    return TalImport_ImportModuleAttr(none_as_null(module), none_as_null(attribute));
}

TalObject *import_module_attr_string(TalObject *, TalObject *args) {
    const char *module, *attribute;
    Tal_ssize_t module_len, attribute_len;
    if (!TalArg_ParseTuple(args, "z#z#", &module, &module_len, &attribute, &attribute_len)) {
        return nullptr;
    }
    return TalImport_ImportModuleAttrString(module, attribute);
}

TalMethodDef import_methods[] = {
    {"TalImport_ImportModuleAttr", import_module_attr, METH_VARARGS, nullptr},
    {"TalImport_ImportModuleAttrString", import_module_attr_string, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int hostprobe_init_import(TalObject *m) { return TalModule_AddFunctions(m, import_methods); }
