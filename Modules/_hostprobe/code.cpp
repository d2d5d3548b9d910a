/* _hostprobe unit code: extra data on code objects, through an index the
   interpreter hands out once and the probe keeps in the interpreter's
   dictionary. */
#include "hostprobe.h"

namespace {

// Stores a value in the extra slot of a function's code object, reads it back and clears it again.
// The slot index comes from get_code_extra_index, which keeps it in the interpreter's dictionary
// under this key, so repeated calls reuse one index. test_code_extra leaves the slot null, as its
// next run expects.
const char code_index_key[] = "_hostprobe.frame_evaluation.code_index";

/* The index of this interpreter, requested on first use; -1 with an
   exception on failure. */
Tal_ssize_t get_code_extra_index(TalInterpreterState *interp) {
    TalObject *dict = TalInterpreterState_GetDict(interp);
    HOSTPROBE_ASSERT(dict != nullptr);
    TalObject *stored;
    if (TalDict_GetItemStringRef(dict, code_index_key, &stored) < 0) {
        return -1;
    }
    // A missing key is no error: the lookup succeeds and leaves stored null, and the code goes on
    // to request an index.
    if (stored != nullptr) {
        Tal_ssize_t index = TalLong_AsSsize_t(stored);
        Tal_DECREF(stored);
        return index;
    }
    Tal_ssize_t index = TalUnstable_Eval_RequestCodeExtraIndex(nullptr);
    if (index < 0) {
        return -1;
    }
    TalObject *value = TalLong_FromSsize_t(index);
    if (value == nullptr) {
        return -1;
    }
    int res = TalDict_SetItemString(dict, code_index_key, value);
    Tal_DECREF(value);
    return res < 0 ? -1 : index;
}

TalObject *test_code_extra(TalObject *, TalObject *) {
    TalInterpreterState *interp = TalInterpreterState_Get();
    if (interp == nullptr) {
        return nullptr;
    }
    Tal_ssize_t index = get_code_extra_index(interp);
    // The pending exception is tested rather than the index, as -1 is also what a failed integer
    // conversion returns.
    if (TalErr_Occurred()) {
        return nullptr;
    }
    TalObject *func = TalImport_ImportModuleAttrString("test.test_native.test_misc", "testfunction");
    if (func == nullptr) {
        return nullptr;
    }
    TalObject *code = TalFunction_GetCode(func);
    TalObject *result = nullptr;
    // The marker value makes a getter that reports success without writing its output fail the
    // assertion below.
    void *extra = UNINITIALIZED_PTR;
    if (TalUnstable_Code_GetExtra(code, index, &extra) < 0) {
        goto done;
    }
    HOSTPROBE_ASSERT(extra == nullptr);
    // 77 is an integer in pointer form. It is compared but not dereferenced here.
    if (TalUnstable_Code_SetExtra(code, index, reinterpret_cast<void *>(77)) < 0) {
        goto done;
    }
    extra = UNINITIALIZED_PTR;
    if (TalUnstable_Code_GetExtra(code, index, &extra) < 0) {
        goto done;
    }
    HOSTPROBE_ASSERT(extra == reinterpret_cast<void *>(77));
    // Without this reset the first assertion would fail on the next call, since the code object
    // outlives this one.
    if (TalUnstable_Code_SetExtra(code, index, nullptr) < 0) {
        goto done;
    }
    result = Tal_NewRef(Tal_None);
done:
    // code is not released separately: it is borrowed from func, so func has to stay alive until
    // here. Failures arrive with result still null.
    Tal_DECREF(func);
    return result;
}

TalMethodDef code_methods[] = {
    {"test_code_extra", test_code_extra, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int hostprobe_init_code(TalObject *m) { return TalModule_AddFunctions(m, code_methods); }
