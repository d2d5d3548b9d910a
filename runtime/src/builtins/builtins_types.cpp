/* Filling the builtins module: the built-in types, the constants, the
   exception classes and the functions of the other builtins_*.cpp files.

   The builtins module object is made by the runtime at start-up
   (sysmodule.cpp), which calls _TalBuiltins_AddCore with its dict. Part of
   libtalvo3.14 (runtime/src is globbed by runtime/CMakeLists.txt). */
#include "builtins/builtins.h"
#include "internal/call.h"
#include "internal/state.h"
#include "io_min/io_min.h"
#include "run/run.h"

namespace {

struct NamedObject {
    const char *name;
    TalObject *object;
};

/* The exception classes under their built-in names (two are aliases of
   OSError, so the names cannot come from the types). */
struct NamedException {
    const char *name;
    // Holds the address of the global exception variable, not its value. The table can therefore
    // be constant data, while the class is read through the pointer at the moment
    // _TalBuiltins_AddCore runs, after the variable has been filled.
    TalObject **type;
};

// EnvironmentError and IOError point at the same variable as OSError, so the three names give one
// identical class and an except clause for one catches the others. The names are stored exactly as
// spelled here, including the leading underscore of _IncompleteInputError.
const NamedException kExceptions[] = {
    {"BaseException", &TalExc_BaseException},
    {"BaseExceptionGroup", &TalExc_BaseExceptionGroup},
    {"Exception", &TalExc_Exception},
    {"ExceptionGroup", &TalExc_ExceptionGroup},
    {"GeneratorExit", &TalExc_GeneratorExit},
    {"KeyboardInterrupt", &TalExc_KeyboardInterrupt},
    {"SystemExit", &TalExc_SystemExit},
    {"ArithmeticError", &TalExc_ArithmeticError},
    {"FloatingPointError", &TalExc_FloatingPointError},
    {"OverflowError", &TalExc_OverflowError},
    {"ZeroDivisionError", &TalExc_ZeroDivisionError},
    {"AssertionError", &TalExc_AssertionError},
    {"AttributeError", &TalExc_AttributeError},
    {"BufferError", &TalExc_BufferError},
    {"EOFError", &TalExc_EOFError},
    {"ImportError", &TalExc_ImportError},
    {"ModuleNotFoundError", &TalExc_ModuleNotFoundError},
    {"LookupError", &TalExc_LookupError},
    {"IndexError", &TalExc_IndexError},
    {"KeyError", &TalExc_KeyError},
    {"MemoryError", &TalExc_MemoryError},
    {"NameError", &TalExc_NameError},
    {"UnboundLocalError", &TalExc_UnboundLocalError},
    {"OSError", &TalExc_OSError},
    {"EnvironmentError", &TalExc_OSError},
    {"IOError", &TalExc_OSError},
    {"BlockingIOError", &TalExc_BlockingIOError},
    {"ChildProcessError", &TalExc_ChildProcessError},
    {"ConnectionError", &TalExc_ConnectionError},
    {"BrokenPipeError", &TalExc_BrokenPipeError},
    {"ConnectionAbortedError", &TalExc_ConnectionAbortedError},
    {"ConnectionRefusedError", &TalExc_ConnectionRefusedError},
    {"ConnectionResetError", &TalExc_ConnectionResetError},
    {"FileExistsError", &TalExc_FileExistsError},
    {"FileNotFoundError", &TalExc_FileNotFoundError},
    {"InterruptedError", &TalExc_InterruptedError},
    {"IsADirectoryError", &TalExc_IsADirectoryError},
    {"NotADirectoryError", &TalExc_NotADirectoryError},
    {"PermissionError", &TalExc_PermissionError},
    {"ProcessLookupError", &TalExc_ProcessLookupError},
    {"TimeoutError", &TalExc_TimeoutError},
    {"ReferenceError", &TalExc_ReferenceError},
    {"RuntimeError", &TalExc_RuntimeError},
    {"NotImplementedError", &TalExc_NotImplementedError},
    {"RecursionError", &TalExc_RecursionError},
    {"TalvoFinalizationError", &TalExc_TalvoFinalizationError},
    {"StopAsyncIteration", &TalExc_StopAsyncIteration},
    {"StopIteration", &TalExc_StopIteration},
    {"SyntaxError", &TalExc_SyntaxError},
    {"IndentationError", &TalExc_IndentationError},
    {"TabError", &TalExc_TabError},
    {"_IncompleteInputError", &TalExc_IncompleteInputError},
    {"SystemError", &TalExc_SystemError},
    {"TypeError", &TalExc_TypeError},
    {"ValueError", &TalExc_ValueError},
    {"UnicodeError", &TalExc_UnicodeError},
    {"UnicodeDecodeError", &TalExc_UnicodeDecodeError},
    {"UnicodeEncodeError", &TalExc_UnicodeEncodeError},
    {"UnicodeTranslateError", &TalExc_UnicodeTranslateError},
    {"Warning", &TalExc_Warning},
    {"BytesWarning", &TalExc_BytesWarning},
    {"DeprecationWarning", &TalExc_DeprecationWarning},
    {"EncodingWarning", &TalExc_EncodingWarning},
    {"FutureWarning", &TalExc_FutureWarning},
    {"ImportWarning", &TalExc_ImportWarning},
    {"PendingDeprecationWarning", &TalExc_PendingDeprecationWarning},
    {"ResourceWarning", &TalExc_ResourceWarning},
    {"RuntimeWarning", &TalExc_RuntimeWarning},
    {"SyntaxWarning", &TalExc_SyntaxWarning},
    {"UnicodeWarning", &TalExc_UnicodeWarning},
    {"UserWarning", &TalExc_UserWarning},
};

// Tables are added in this order into one dict, so a name present in two of them would end up
// bound to the later entry. A table must end with an entry whose ml_name is null, because no
// length is kept.
TalMethodDef *const kFunctionTables[] = {
    _TalBuiltins_ObjectFunctions,
    _TalBuiltins_NumberFunctions,
    _TalBuiltins_IterFunctions,
    _TalBuiltins_CodeFunctions,
};

// Wraps every entry of a table in a function object and stores it under its ml_name. module_name
// becomes the module the functions report. Returns -1 at the first failure with the exception set;
// entries stored before that stay in the dict.
int bi_add_functions(TalObject *dict, TalMethodDef *table, TalObject *module_name) {
    for (TalMethodDef *def = table; def->ml_name != nullptr; def++) {
        TalObject *func = TalCFunction_NewEx(def, nullptr, module_name);
        // The two failures share one exit, so func can be null here and needs the X form of the
        // release.
        if (func == nullptr || TalDict_SetItemString(dict, def->ml_name, func) < 0) {
            Tal_XDECREF(func);
            return -1;
        }
        // The dict keeps its own reference, so the one returned by the constructor is dropped
        // here. Without this each function would stay alive after its removal from the dict.
        Tal_DECREF(func);
    }
    return 0;
}

}  // namespace

// Fills dict in stages: constants and types, exception classes, the _io module and import hook,
// then the functions. The order matters for open, which is stored with the other functions and
// replaced at the end. Returns 0, or -1 with an exception set; a failure leaves dict partly
// filled, so the caller cannot use it as a complete namespace.
int _TalBuiltins_AddCore(TalObject *dict) {
    // The pointers are borrowed: no reference is taken or dropped for this array. __debug__ starts
    // as True here, and _TalBuiltins_SetDebug can rebind it once the interpreter state has its
    // builtins dict.
    const NamedObject objects[] = {
        {"None", Tal_None},
        {"Ellipsis", Tal_Ellipsis},
        {"NotImplemented", Tal_NotImplemented},
        {"False", Tal_False},
        {"True", Tal_True},
        {"__debug__", Tal_True},
        {"bool", (TalObject *)&TalBool_Type},
        {"memoryview", (TalObject *)&TalMemoryView_Type},
        {"bytearray", (TalObject *)&TalByteArray_Type},
        {"bytes", (TalObject *)&TalBytes_Type},
        {"classmethod", (TalObject *)&TalClassMethod_Type},
        {"complex", (TalObject *)&TalComplex_Type},
        {"dict", (TalObject *)&TalDict_Type},
        {"enumerate", (TalObject *)&TalEnum_Type},
        {"filter", (TalObject *)&TalFilter_Type},
        {"float", (TalObject *)&TalFloat_Type},
        {"frozenset", (TalObject *)&TalFrozenSet_Type},
        {"property", (TalObject *)&TalProperty_Type},
        {"int", (TalObject *)&TalLong_Type},
        {"list", (TalObject *)&TalList_Type},
        {"map", (TalObject *)&TalMap_Type},
        {"object", (TalObject *)&TalBaseObject_Type},
        {"range", (TalObject *)&TalRange_Type},
        {"reversed", (TalObject *)&TalReversed_Type},
        {"set", (TalObject *)&TalSet_Type},
        {"slice", (TalObject *)&TalSlice_Type},
        {"staticmethod", (TalObject *)&TalStaticMethod_Type},
        {"str", (TalObject *)&TalUnicode_Type},
        {"super", (TalObject *)&TalSuper_Type},
        {"tuple", (TalObject *)&TalTuple_Type},
        {"type", (TalObject *)&TalType_Type},
        {"zip", (TalObject *)&TalZip_Type},
    };
    for (const NamedObject &entry : objects) {
        if (TalDict_SetItemString(dict, entry.name, entry.object) < 0) {
            return -1;
        }
    }
    for (const NamedException &entry : kExceptions) {
        // A class whose variable is still null is skipped without an error, so its name is simply
        // absent from the builtins.
        if (*entry.type != nullptr && TalDict_SetItemString(dict, entry.name, *entry.type) < 0) {
            return -1;
        }
    }
    /* open() and __import__ rely on these from the start: the built-in
       module _io and the importer of Talvo source. */
    if (_TalIO_RegisterModule() < 0) {
        return -1;
    }
    // A finder that was installed earlier is kept; the source importer is filled in as the
    // default.
    if (_TalImport_SourceFinder == nullptr) {
        _TalImport_SourceFinder = _TalImportSrc_Find;
    }
    if (_TalBuiltins_InitAnext() < 0) {
        return -1;
    }
    // One string object is shared by the functions of all the tables and released once they have
    // been created.
    TalObject *name = TalUnicode_FromString("builtins");
    if (name == nullptr) {
        return -1;
    }
    for (TalMethodDef *table : kFunctionTables) {
        if (bi_add_functions(dict, table, name) < 0) {
            Tal_DECREF(name);
            return -1;
        }
    }
    Tal_DECREF(name);
    /* open() belongs to _io: the io modules hand out this same object. */
    TalObject *io_name = TalUnicode_FromString("_io");
    // Finds the table entry for open again and builds a second function object from it, this time
    // with _io as its module. Storing it under the same name replaces the one made by
    // bi_add_functions. The null test on io_name in the condition also covers a failed string
    // creation, in which case the body does not run.
    for (TalMethodDef *def = _TalBuiltins_CodeFunctions; io_name != nullptr && def->ml_name != nullptr; def++) {
        if (strcmp(def->ml_name, "open") != 0) {
            continue;
        }
        TalObject *func = TalCFunction_NewEx(def, nullptr, io_name);
        if (func == nullptr || TalDict_SetItemString(dict, "open", func) < 0) {
            Tal_XDECREF(func);
            // Clearing io_name doubles as the failure flag: the test after the loop sees null both
            // for this case and for a name that could not be created, and returns -1 for either.
            Tal_CLEAR(io_name);
            break;
        }
        Tal_DECREF(func);
    }
    if (io_name == nullptr) {
        return -1;
    }
    Tal_DECREF(io_name);
    return 0;
}

// Rebinds __debug__ in the current interpreter's builtins; any nonzero debug gives True. Before
// that dict exists the call does nothing and reports success, so a setting made that early is not
// remembered.
int _TalBuiltins_SetDebug(int debug) {
    TalObject *dict = _TalInterpreterState_GET()->builtins;
    if (dict == nullptr) {
        return 0;
    }
    return TalDict_SetItemString(dict, "__debug__", debug ? Tal_True : Tal_False);
}
