/* The talexpat module frame: state, exec, the module functions
   ParserCreate and ErrorString, ExpatError and how an expat failure becomes
   one, the submodules talexpat.errors and talexpat.model, and the capsule
   "talexpat.expat_CAPI" (include/expat_capi.h) that hands expat's entry
   points to the element-tree module. */
#include "talexpat_internal.h"

#include <cstring>

#include "expat_capi.h"

namespace {

/* Error codes 0-44: constant name and the text used where the loaded
   expat has none for the code (it is older than the code). */
struct ErrorRow {
    const char *name;
    const char *fallback;
};

// The index of a row is the expat error code, so rows must stay in code order without gaps;
// add_errors_module never compares names with the header. For example, row 3 is
// XML_ERROR_NO_ELEMENTS. Row 0 stands for no error and holds null pointers only to keep the later
// rows in place. A newer code goes at the end.
const ErrorRow error_table[] = {
    {nullptr, nullptr},
    {"XML_ERROR_NO_MEMORY", "out of memory"},
    {"XML_ERROR_SYNTAX", "syntax error"},
    {"XML_ERROR_NO_ELEMENTS", "no element found"},
    {"XML_ERROR_INVALID_TOKEN", "not well-formed (invalid token)"},
    {"XML_ERROR_UNCLOSED_TOKEN", "unclosed token"},
    {"XML_ERROR_PARTIAL_CHAR", "partial character"},
    {"XML_ERROR_TAG_MISMATCH", "mismatched tag"},
    {"XML_ERROR_DUPLICATE_ATTRIBUTE", "duplicate attribute"},
    {"XML_ERROR_JUNK_AFTER_DOC_ELEMENT", "junk after document element"},
    {"XML_ERROR_PARAM_ENTITY_REF", "illegal parameter entity reference"},
    {"XML_ERROR_UNDEFINED_ENTITY", "undefined entity"},
    {"XML_ERROR_RECURSIVE_ENTITY_REF", "recursive entity reference"},
    {"XML_ERROR_ASYNC_ENTITY", "asynchronous entity"},
    {"XML_ERROR_BAD_CHAR_REF", "reference to invalid character number"},
    {"XML_ERROR_BINARY_ENTITY_REF", "reference to binary entity"},
    {"XML_ERROR_ATTRIBUTE_EXTERNAL_ENTITY_REF", "reference to external entity in attribute"},
    {"XML_ERROR_MISPLACED_XML_PI", "XML or text declaration not at start of entity"},
    {"XML_ERROR_UNKNOWN_ENCODING", "unknown encoding"},
    {"XML_ERROR_INCORRECT_ENCODING", "encoding specified in XML declaration is incorrect"},
    {"XML_ERROR_UNCLOSED_CDATA_SECTION", "unclosed CDATA section"},
    {"XML_ERROR_EXTERNAL_ENTITY_HANDLING", "error in processing external entity reference"},
    {"XML_ERROR_NOT_STANDALONE", "document is not standalone"},
    {"XML_ERROR_UNEXPECTED_STATE", "unexpected parser state - please send a bug report"},
    {"XML_ERROR_ENTITY_DECLARED_IN_PE", "entity declared in parameter entity"},
    {"XML_ERROR_FEATURE_REQUIRES_XML_DTD", "requested feature requires XML_DTD support in Expat"},
    {"XML_ERROR_CANT_CHANGE_FEATURE_ONCE_PARSING", "cannot change setting once parsing has begun"},
    {"XML_ERROR_UNBOUND_PREFIX", "unbound prefix"},
    {"XML_ERROR_UNDECLARING_PREFIX", "must not undeclare prefix"},
    {"XML_ERROR_INCOMPLETE_PE", "incomplete markup in parameter entity"},
    {"XML_ERROR_XML_DECL", "XML declaration not well-formed"},
    {"XML_ERROR_TEXT_DECL", "text declaration not well-formed"},
    {"XML_ERROR_PUBLICID", "illegal character(s) in public id"},
    {"XML_ERROR_SUSPENDED", "parser suspended"},
    {"XML_ERROR_NOT_SUSPENDED", "parser not suspended"},
    {"XML_ERROR_ABORTED", "parsing aborted"},
    {"XML_ERROR_FINISHED", "parsing finished"},
    {"XML_ERROR_SUSPEND_PE", "cannot suspend in external parameter entity"},
    {"XML_ERROR_RESERVED_PREFIX_XML",
     "reserved prefix (xml) must not be undeclared or bound to another namespace name"},
    {"XML_ERROR_RESERVED_PREFIX_XMLNS", "reserved prefix (xmlns) must not be declared or undeclared"},
    {"XML_ERROR_RESERVED_NAMESPACE_URI", "prefix must not be bound to one of the reserved namespace names"},
    {"XML_ERROR_INVALID_ARGUMENT", "invalid argument"},
    {"XML_ERROR_NO_BUFFER", "a successful prior call to function XML_GetBuffer is required"},
    {"XML_ERROR_AMPLIFICATION_LIMIT_BREACH",
     "limit on input amplification factor (from DTD and entities) breached"},
    {"XML_ERROR_NOT_STARTED", "parser not started"},
};

// One name and value pair for add_int_constants. The value is a long because
// TalModule_AddIntConstant takes one.
struct IntConstant {
    const char *name;
    long value;
};

// These values are fixed by the expat header at compile time, unlike the error texts, which are
// asked of the loaded library.
const IntConstant model_constants[] = {
    {"XML_CTYPE_EMPTY", XML_CTYPE_EMPTY},   {"XML_CTYPE_ANY", XML_CTYPE_ANY},
    {"XML_CTYPE_MIXED", XML_CTYPE_MIXED},   {"XML_CTYPE_NAME", XML_CTYPE_NAME},
    {"XML_CTYPE_CHOICE", XML_CTYPE_CHOICE}, {"XML_CTYPE_SEQ", XML_CTYPE_SEQ},
    {"XML_CQUANT_NONE", XML_CQUANT_NONE},   {"XML_CQUANT_OPT", XML_CQUANT_OPT},
    {"XML_CQUANT_REP", XML_CQUANT_REP},     {"XML_CQUANT_PLUS", XML_CQUANT_PLUS},
};

const IntConstant param_entity_constants[] = {
    {"XML_PARAM_ENTITY_PARSING_NEVER", XML_PARAM_ENTITY_PARSING_NEVER},
    {"XML_PARAM_ENTITY_PARSING_UNLESS_STANDALONE", XML_PARAM_ENTITY_PARSING_UNLESS_STANDALONE},
    {"XML_PARAM_ENTITY_PARSING_ALWAYS", XML_PARAM_ENTITY_PARSING_ALWAYS},
};

TalexpatState *talexpat_state_of(TalObject *module) { return (TalexpatState *)TalModule_GetState(module); }

}  // namespace

// Finds the state from a type instead of a module, for code that has only an object's type at
// hand. The lookup goes through the module definition, so it also works for a subclass of a type
// this module created. Returns null with an exception set when no such module is found.
TalexpatState *talexpat_state_of_type(TalTypeObject *type) {
    TalObject *module = TalType_GetModuleByDef(type, &talexpat_module);
    return module == nullptr ? nullptr : talexpat_state_of(module);
}

// Builds an ExpatError, sets it as the current exception and returns null in every case, so a
// caller can return the result directly. If a step fails, the exception from that step is left set
// instead. A non-null message replaces the whole text, position included, but code, lineno and
// offset are still set as attributes.
TalObject *talexpat_raise_error(TalexpatState *state, enum XML_Error code, XML_Size line, XML_Size column,
                                const char *message) {
    TalObject *text;
    if (message != nullptr) {
        text = TalUnicode_FromString(message);
    } else {
        const char *what = XML_ErrorString(code);
        text = TalUnicode_FromFormat("%s: line %zu, column %zu", what != nullptr ? what : "unknown error",
                                     (size_t)line, (size_t)column);
    }
    if (text == nullptr) return nullptr;
    // The instance is made here, before it is raised, because the attributes have to be put on it
    // first.
    TalObject *error = TalObject_CallOneArg(state->error, text);
    Tal_DECREF(text);
    if (error == nullptr) return nullptr;
    struct {
        const char *name;
        TalObject *value;
    } attrs[] = {
        {"code", TalLong_FromLong((long)code)},
        {"lineno", TalLong_FromSize_t((size_t)line)},
        {"offset", TalLong_FromSize_t((size_t)column)},
    };
    int failed = 0;
    // The loop goes on after a failure so that each value is still released. The failed flag comes
    // first in the test, which keeps further attributes from being set while an exception is
    // already pending.
    for (auto &attr : attrs) {
        if (!failed && (attr.value == nullptr || TalObject_SetAttrString(error, attr.name, attr.value) < 0)) {
            failed = 1;
        }
        Tal_XDECREF(attr.value);
    }
    if (failed) {
        Tal_DECREF(error);
        return nullptr;
    }
    // The error indicator takes its own reference to the instance, so the local one is dropped
    // afterwards.
    TalErr_SetObject(state->error, error);
    Tal_DECREF(error);
    return nullptr;
}

/*[parser declaration]
module talexpat
[end of parser declaration]*/

#include "clinic/module.cpp.h"

/*[parser declaration]
talexpat.ParserCreate
    encoding: str(accept={str, NoneType}) = None
    namespace_separator: str(accept={str, NoneType}) = None
    intern: object = NULL
Return a new XML parser object.
[end of parser declaration]*/
static TalObject *talexpat_ParserCreate_impl(TalObject *module, const char *encoding,
                                             const char *namespace_separator, TalObject *intern) {
    // strlen counts bytes of the UTF-8 text: "!" has length 1 and passes, "ab" has length 2 and
    // raises ValueError. None arrives as a null pointer and skips the test.
    if (namespace_separator != nullptr && strlen(namespace_separator) > 1) {
        TalErr_SetString(TalExc_ValueError, "namespace_separator must be at most one character, omitted, or None");
        return nullptr;
    }
    TalObject *names;
    // The default NULL and an explicit None mean different things. An omitted argument gives the
    // parser a fresh dictionary, None gives it no dictionary at all, and a dictionary passed in,
    // or an instance of a subclass, is used itself, so the caller can share it between parsers.
    if (intern == nullptr) {
        names = TalDict_New();
        if (names == nullptr) return nullptr;
    } else if (intern == Tal_None) {
        names = nullptr;
    } else if (TalDict_Check(intern)) {
        names = Tal_NewRef(intern);
    } else {
        TalErr_SetString(TalExc_TypeError, "intern must be a dictionary");
        return nullptr;
    }
    TalObject *parser = talexpat_parser_new(talexpat_state_of(module), encoding, namespace_separator, names);
    // Each branch above left names either null or as a reference owned here, so this one release
    // is right for all of them, whether or not the parser was created.
    Tal_XDECREF(names);
    return parser;
}

/*[parser declaration]
talexpat.ErrorString
    code: long
    /
Returns string error for given number.
[end of parser declaration]*/
static TalObject *talexpat_ErrorString_impl(TalObject *, long code) {
    const char *text = XML_ErrorString((enum XML_Error)code);
    // A null text means expat knows no message for the number, as with 0, and the caller gets None
    // and no exception. The fallback texts in error_table are not consulted here.
    if (text == nullptr) Tal_RETURN_NONE;
    return TalUnicode_DecodeUTF8(text, (Tal_ssize_t)strlen(text), "strict");
}

namespace {

// clang-format off
TalMethodDef talexpat_methods[] = {
    TALEXPAT_PARSERCREATE_METHODDEF
    TALEXPAT_ERRORSTRING_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

/* A submodule entered in the module registry under its dotted name, so
   that importing "talexpat.errors" finds it, and in the parent under its
   last component. Returns a borrowed reference (the parent owns it). */
TalObject *make_submodule(TalObject *module, const char *full_name) {
    // "talexpat.errors" gives "errors". A name without a dot is used whole.
    const char *short_name = strrchr(full_name, '.');
    short_name = short_name != nullptr ? short_name + 1 : full_name;
    TalObject *sub = TalModule_New(full_name);
    if (sub == nullptr) return nullptr;
    TalObject *key = TalUnicode_FromString(full_name);
    if (key == nullptr || _TalImport_SetModule(key, sub) < 0 ||
        TalModule_AddObjectRef(module, short_name, sub) < 0) {
        Tal_XDECREF(key);
        Tal_DECREF(sub);
        return nullptr;
    }
    Tal_DECREF(key);
    // The parent took its own reference in TalModule_AddObjectRef, which keeps the returned
    // pointer valid. Callers must not release it.
    Tal_DECREF(sub);
    return sub;
}

// Stops at the first failure and returns -1 with the exception set; constants added before it stay
// in the module.
int add_int_constants(TalObject *module, const IntConstant *table, size_t count) {
    for (size_t i = 0; i < count; i++) {
        if (TalModule_AddIntConstant(module, table[i].name, table[i].value) < 0) return -1;
    }
    return 0;
}

// Fills talexpat.errors so that the name constants, codes and messages agree. Each constant is the
// message text, codes maps text to number and messages maps number to text. For code 2, where
// expat says "syntax error", XML_ERROR_SYNTAX is that string, codes["syntax error"] is 2 and
// messages[2] is the same string.
int add_errors_module(TalObject *module) {
    TalObject *errors = make_submodule(module, "talexpat.errors");
    if (errors == nullptr) return -1;
    TalObject *codes = TalDict_New();
    TalObject *messages = TalDict_New();
    // Either dictionary may be null here. The loop is then skipped and the shared cleanup below
    // releases the other one.
    int rc = codes != nullptr && messages != nullptr ? 0 : -1;
    for (size_t code = 0; rc == 0 && code < sizeof(error_table) / sizeof(error_table[0]); code++) {
        const ErrorRow &row = error_table[code];
        if (row.name == nullptr) continue;
        const char *text = XML_ErrorString((enum XML_Error)code);
        // With an expat that has no text for code 44, the constant XML_ERROR_NOT_STARTED still
        // exists and holds the text from the table, so the set of names does not depend on the
        // loaded library.
        if (text == nullptr) text = row.fallback;
        TalObject *message = TalUnicode_DecodeUTF8(text, (Tal_ssize_t)strlen(text), "strict");
        TalObject *number = TalLong_FromSize_t(code);
        if (message == nullptr || number == nullptr || TalModule_AddObjectRef(errors, row.name, message) < 0 ||
            TalDict_SetItem(codes, message, number) < 0 || TalDict_SetItem(messages, number, message) < 0) {
            rc = -1;
        }
        // The module and the dictionaries hold their own references by now. Both variables may be
        // null after a failed creation, hence the X form.
        Tal_XDECREF(message);
        Tal_XDECREF(number);
    }
    if (rc == 0 &&
        TalModule_AddStringConstant(errors, "__doc__", "Constants used to describe error conditions.") < 0) {
        rc = -1;
    }
    if (rc < 0) {
        Tal_XDECREF(codes);
        Tal_XDECREF(messages);
        return -1;
    }
    // TalModule_Add consumes the reference it is given even when it fails. After a failure here
    // codes is already gone and only messages is left to release.
    if (TalModule_Add(errors, "codes", codes) < 0) {
        Tal_DECREF(messages);
        return -1;
    }
    return TalModule_Add(errors, "messages", messages);
}

int add_model_module(TalObject *module) {
    TalObject *model = make_submodule(module, "talexpat.model");
    if (model == nullptr || TalModule_AddStringConstant(
                                model, "__doc__", "Constants used to interpret content model information.") < 0)
        return -1;
    return add_int_constants(model, model_constants, sizeof(model_constants) / sizeof(model_constants[0]));
}

int add_features(TalObject *module) {
    TalObject *list = TalList_New(0);
    if (list == nullptr) return -1;
    // The list from expat ends with an XML_FEATURE_END entry, not with a count. A null list gives
    // an empty "features" list.
    for (const XML_Feature *f = XML_GetFeatureList(); f != nullptr && f->feature != XML_FEATURE_END; f++) {
        // The "i" format reads an int from the variable arguments, while the feature value is a
        // long, so the cast is required.
        TalObject *item = Tal_BuildValue("si", f->name, (int)f->value);
        if (item == nullptr || TalList_Append(list, item) < 0) {
            Tal_XDECREF(item);
            Tal_DECREF(list);
            return -1;
        }
        // TalList_Append added its own reference, so the one from Tal_BuildValue is dropped on
        // each round.
        Tal_DECREF(item);
    }
    return TalModule_Add(module, "features", list);
}

// Runs when the last reference to the capsule goes, and frees the record allocated in add_capsule.
// The name must be the one given to TalCapsule_New, since the pointer lookup fails on a different
// name. A destructor cannot return an error, so a failed lookup is reported as unraisable.
void capsule_destructor(TalObject *capsule) {
    void *record = TalCapsule_GetPointer(capsule, TALEXPAT_CAPSULE_NAME);
    if (record == nullptr) {
        TalErr_FormatUnraisable("Exception ignored while destroying talexact capsule");
        return;
    }
    TalMem_Free(record);
}

// Publishes the function table that other extension modules call through. The pointers are those
// of the expat this module is linked with, so a user of the table works with the same library as
// the parsers made here.
int add_capsule(TalObject *module) {
    auto *api = (TalExpatCAPI *)TalMem_Malloc(sizeof(TalExpatCAPI));
    if (api == nullptr) {
        TalErr_NoMemory();
        return -1;
    }
    api->magic = TALEXPAT_CAPI_MAGIC;
    api->size = TALEXPAT_CAPI_SIZE;
    api->MAJOR_VERSION = TALEXPAT_CAPI_MAJOR;
    api->MINOR_VERSION = TALEXPAT_CAPI_MINOR;
    api->MICRO_VERSION = TALEXPAT_CAPI_MICRO;
    api->ErrorString = XML_ErrorString;
    api->GetErrorCode = XML_GetErrorCode;
    api->GetErrorColumnNumber = XML_GetCurrentColumnNumber;
    api->GetErrorLineNumber = XML_GetCurrentLineNumber;
    api->Parse = XML_Parse;
    api->ParserCreate_MM = XML_ParserCreate_MM;
    api->ParserFree = XML_ParserFree;
    api->SetCharacterDataHandler = XML_SetCharacterDataHandler;
    api->SetCommentHandler = XML_SetCommentHandler;
    api->SetDefaultHandlerExpand = XML_SetDefaultHandlerExpand;
    api->SetElementHandler = XML_SetElementHandler;
    api->SetNamespaceDeclHandler = XML_SetNamespaceDeclHandler;
    api->SetProcessingInstructionHandler = XML_SetProcessingInstructionHandler;
    api->SetUnknownEncodingHandler = XML_SetUnknownEncodingHandler;
    api->SetUserData = XML_SetUserData;
    api->SetStartDoctypeDeclHandler = XML_SetStartDoctypeDeclHandler;
    api->SetEncoding = XML_SetEncoding;
    // This entry and the last three setters point to functions of this module, not straight into
    // expat.
    api->DefaultUnknownEncodingHandler = talexpat_single_byte_encoding_handler;
    api->SetHashSalt = XML_SetHashSalt;
    api->SetReparseDeferralEnabled = talexpat_SetReparseDeferralEnabled;
    api->SetAllocTrackerActivationThreshold = talexpat_SetAllocTrackerActivationThreshold;
    api->SetAllocTrackerMaximumAmplification = talexpat_SetAllocTrackerMaximumAmplification;
    // From here on the capsule owns the record. Only if its creation fails must the record be
    // freed by hand; if TalModule_Add fails below, dropping the capsule runs the destructor.
    TalObject *capsule = TalCapsule_New(api, TALEXPAT_CAPSULE_NAME, capsule_destructor);
    if (capsule == nullptr) {
        TalMem_Free(api);
        return -1;
    }
    return TalModule_Add(module, "expat_CAPI", capsule);
}

// Runs once for each module object and fills its state before anything is published. A failure
// returns -1 at once without undoing earlier steps, because the references stored in the state are
// released by talexpat_clear when the module is freed.
int talexpat_exec(TalObject *module) {
    TalexpatState *state = talexpat_state_of(module);
    state->read_name = TalUnicode_InternFromString("read");
    if (state->read_name == nullptr) return -1;
    state->parser_type = (TalTypeObject *)TalType_FromModuleAndSpec(module, &talexpat_parser_spec, nullptr);
    if (state->parser_type == nullptr || talexpat_install_handler_attributes(state->parser_type) < 0) return -1;
    // The part before the last dot becomes the exception's module name, so tracebacks show
    // xml.parsers.expat.ExpatError, not a talexpat name.
    state->error = TalErr_NewException("xml.parsers.expat.ExpatError", nullptr, nullptr);
    // "error" and "ExpatError" are the same class under two names. TalModule_AddObjectRef is used
    // because the state must keep its own references, even if a user deletes the module
    // attributes.
    if (state->error == nullptr || TalModule_AddObjectRef(module, "error", state->error) < 0 ||
        TalModule_AddObjectRef(module, "ExpatError", state->error) < 0 ||
        TalModule_AddObjectRef(module, "XMLParserType", (TalObject *)state->parser_type) < 0)
        return -1;
    /* The library loaded at run time, which may differ from the headers. */
    XML_Expat_Version version = XML_ExpatVersionInfo();
    // The tuple can be built inside the call because TalModule_Add accepts a null value and then
    // fails with the exception already set.
    if (TalModule_AddStringConstant(module, "EXPAT_VERSION", XML_ExpatVersion()) < 0 ||
        TalModule_Add(module, "version_info",
                      Tal_BuildValue("(iii)", version.major, version.minor, version.micro)) < 0 ||
        TalModule_AddStringConstant(module, "native_encoding", "UTF-8") < 0)
        return -1;
    if (add_errors_module(module) < 0 || add_model_module(module) < 0 || add_features(module) < 0 ||
        add_int_constants(module, param_entity_constants,
                          sizeof(param_entity_constants) / sizeof(param_entity_constants[0])) < 0)
        return -1;
    return add_capsule(module);
}

// The parser type refers to its module and the module state refers to the type, which is a cycle.
// The garbage collector can break it only if each object held in the state is visited here, so a
// new object field needs a line both here and in talexpat_clear.
int talexpat_traverse(TalObject *module, visitproc visit, void *arg) {
    TalexpatState *state = talexpat_state_of(module);
    Tal_VISIT(state->parser_type);
    Tal_VISIT(state->error);
    Tal_VISIT(state->read_name);
    return 0;
}

int talexpat_clear(TalObject *module) {
    TalexpatState *state = talexpat_state_of(module);
    Tal_CLEAR(state->parser_type);
    Tal_CLEAR(state->error);
    Tal_CLEAR(state->read_name);
    return 0;
}

// May run after the collector has already called talexpat_clear. That does no harm, since
// Tal_CLEAR sets each field to null and skips null fields.
void talexpat_free(void *module) { talexpat_clear((TalObject *)module); }

// The two declarations after exec promise that the module works in interpreters with their own
// lock and without the global lock. Mutable data shared between module objects would break that
// promise; objects belong in TalexpatState.
TalModuleDef_Slot talexpat_slots[] = {
    {Tal_mod_exec, (void *)talexpat_exec},
    {Tal_mod_multiple_interpreters, Tal_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Tal_mod_gil, Tal_MOD_GIL_NOT_USED},
    {0, nullptr},
};

}  // namespace

// The state size makes the runtime allocate one TalexpatState, zeroed, for each module object, so
// clearing after an exec that failed early meets null fields, not garbage.
TalModuleDef talexpat_module = {
    TalModuleDef_HEAD_INIT, "talexpat",       "Talvo wrapper for Expat parser.",
    sizeof(TalexpatState),  talexpat_methods, talexpat_slots,
    talexpat_traverse,      talexpat_clear,   talexpat_free,
};

// Only hands the definition to the import system, which then creates the module and runs the exec
// slot. Set-up work belongs in talexpat_exec.
TAL_MODINIT_FUNC TalInit_talexpat(void) { return TalModuleDef_Init(&talexpat_module); }
