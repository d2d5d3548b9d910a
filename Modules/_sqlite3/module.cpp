/* _sqlite3: the module object of the native SQLite binding.

   Exec builds the per-interpreter state (the ten exception classes, the
   adapter and converter registries, the heap types of the other units and
   the interned method names), publishes SQLite's result codes and other
   constants by their header names, and fetches functools.lru_cache for
   the connections' statement caches. This unit also holds the routines the
   other units share: the mapping of SQLite failures to exceptions, value
   adaptation and the conversion of ints to SQLite integers. */
#include "sqlite_internal.h"

#include <climits>

namespace {

// One row of a table of integer constants. The tables end with a row whose name is null, and the
// loops over them stop only there, so a new row goes in before that one.
struct ErrorCodeEntry {
    const char *name;
    long long code;
};

// The # operator takes the argument as spelled, before expansion, while the second use expands to
// the number: SQLITE_CODE(SQLITE_BUSY) becomes {"SQLITE_BUSY", 5}. It has to be used directly,
// because passing the name through another macro first would expand it and turn the text into
// digits.
#define SQLITE_CODE(name) \
    { #name, name }

/* Every result code by name; the values come from the library's header. */
const ErrorCodeEntry kErrorCodes[] = {
    SQLITE_CODE(SQLITE_ABORT),
    SQLITE_CODE(SQLITE_AUTH),
    SQLITE_CODE(SQLITE_BUSY),
    SQLITE_CODE(SQLITE_CANTOPEN),
    SQLITE_CODE(SQLITE_CONSTRAINT),
    SQLITE_CODE(SQLITE_CORRUPT),
    SQLITE_CODE(SQLITE_DONE),
    SQLITE_CODE(SQLITE_EMPTY),
    SQLITE_CODE(SQLITE_ERROR),
    SQLITE_CODE(SQLITE_FORMAT),
    SQLITE_CODE(SQLITE_FULL),
    SQLITE_CODE(SQLITE_INTERNAL),
    SQLITE_CODE(SQLITE_INTERRUPT),
    SQLITE_CODE(SQLITE_IOERR),
    SQLITE_CODE(SQLITE_LOCKED),
    SQLITE_CODE(SQLITE_MISMATCH),
    SQLITE_CODE(SQLITE_MISUSE),
    SQLITE_CODE(SQLITE_NOLFS),
    SQLITE_CODE(SQLITE_NOMEM),
    SQLITE_CODE(SQLITE_NOTADB),
    SQLITE_CODE(SQLITE_NOTFOUND),
    SQLITE_CODE(SQLITE_OK),
    SQLITE_CODE(SQLITE_PERM),
    SQLITE_CODE(SQLITE_PROTOCOL),
    SQLITE_CODE(SQLITE_RANGE),
    SQLITE_CODE(SQLITE_READONLY),
    SQLITE_CODE(SQLITE_ROW),
    SQLITE_CODE(SQLITE_SCHEMA),
    SQLITE_CODE(SQLITE_TOOBIG),
    SQLITE_CODE(SQLITE_NOTICE),
    SQLITE_CODE(SQLITE_WARNING),
    SQLITE_CODE(SQLITE_ABORT_ROLLBACK),
    SQLITE_CODE(SQLITE_BUSY_RECOVERY),
    SQLITE_CODE(SQLITE_CANTOPEN_FULLPATH),
    SQLITE_CODE(SQLITE_CANTOPEN_ISDIR),
    SQLITE_CODE(SQLITE_CANTOPEN_NOTEMPDIR),
    SQLITE_CODE(SQLITE_CORRUPT_VTAB),
    SQLITE_CODE(SQLITE_IOERR_ACCESS),
    SQLITE_CODE(SQLITE_IOERR_BLOCKED),
    SQLITE_CODE(SQLITE_IOERR_CHECKRESERVEDLOCK),
    SQLITE_CODE(SQLITE_IOERR_CLOSE),
    SQLITE_CODE(SQLITE_IOERR_DELETE),
    SQLITE_CODE(SQLITE_IOERR_DELETE_NOENT),
    SQLITE_CODE(SQLITE_IOERR_DIR_CLOSE),
    SQLITE_CODE(SQLITE_IOERR_DIR_FSYNC),
    SQLITE_CODE(SQLITE_IOERR_FSTAT),
    SQLITE_CODE(SQLITE_IOERR_FSYNC),
    SQLITE_CODE(SQLITE_IOERR_LOCK),
    SQLITE_CODE(SQLITE_IOERR_NOMEM),
    SQLITE_CODE(SQLITE_IOERR_RDLOCK),
    SQLITE_CODE(SQLITE_IOERR_READ),
    SQLITE_CODE(SQLITE_IOERR_SEEK),
    SQLITE_CODE(SQLITE_IOERR_SHMLOCK),
    SQLITE_CODE(SQLITE_IOERR_SHMMAP),
    SQLITE_CODE(SQLITE_IOERR_SHMOPEN),
    SQLITE_CODE(SQLITE_IOERR_SHMSIZE),
    SQLITE_CODE(SQLITE_IOERR_SHORT_READ),
    SQLITE_CODE(SQLITE_IOERR_TRUNCATE),
    SQLITE_CODE(SQLITE_IOERR_UNLOCK),
    SQLITE_CODE(SQLITE_IOERR_WRITE),
    SQLITE_CODE(SQLITE_LOCKED_SHAREDCACHE),
    SQLITE_CODE(SQLITE_READONLY_CANTLOCK),
    SQLITE_CODE(SQLITE_READONLY_RECOVERY),
    SQLITE_CODE(SQLITE_CONSTRAINT_CHECK),
    SQLITE_CODE(SQLITE_CONSTRAINT_COMMITHOOK),
    SQLITE_CODE(SQLITE_CONSTRAINT_FOREIGNKEY),
    SQLITE_CODE(SQLITE_CONSTRAINT_FUNCTION),
    SQLITE_CODE(SQLITE_CONSTRAINT_NOTNULL),
    SQLITE_CODE(SQLITE_CONSTRAINT_PRIMARYKEY),
    SQLITE_CODE(SQLITE_CONSTRAINT_TRIGGER),
    SQLITE_CODE(SQLITE_CONSTRAINT_UNIQUE),
    SQLITE_CODE(SQLITE_CONSTRAINT_VTAB),
    SQLITE_CODE(SQLITE_READONLY_ROLLBACK),
    SQLITE_CODE(SQLITE_IOERR_MMAP),
    SQLITE_CODE(SQLITE_NOTICE_RECOVER_ROLLBACK),
    SQLITE_CODE(SQLITE_NOTICE_RECOVER_WAL),
    SQLITE_CODE(SQLITE_BUSY_SNAPSHOT),
    SQLITE_CODE(SQLITE_IOERR_GETTEMPPATH),
    SQLITE_CODE(SQLITE_WARNING_AUTOINDEX),
    SQLITE_CODE(SQLITE_CANTOPEN_CONVPATH),
    SQLITE_CODE(SQLITE_IOERR_CONVPATH),
    SQLITE_CODE(SQLITE_CONSTRAINT_ROWID),
    SQLITE_CODE(SQLITE_READONLY_DBMOVED),
    SQLITE_CODE(SQLITE_AUTH_USER),
    SQLITE_CODE(SQLITE_IOERR_VNODE),
    SQLITE_CODE(SQLITE_IOERR_AUTH),
    SQLITE_CODE(SQLITE_OK_LOAD_PERMANENTLY),
    SQLITE_CODE(SQLITE_IOERR_BEGIN_ATOMIC),
    SQLITE_CODE(SQLITE_IOERR_COMMIT_ATOMIC),
    SQLITE_CODE(SQLITE_IOERR_ROLLBACK_ATOMIC),
    SQLITE_CODE(SQLITE_ERROR_MISSING_COLLSEQ),
    SQLITE_CODE(SQLITE_ERROR_RETRY),
    SQLITE_CODE(SQLITE_READONLY_CANTINIT),
    SQLITE_CODE(SQLITE_READONLY_DIRECTORY),
    SQLITE_CODE(SQLITE_CORRUPT_SEQUENCE),
    SQLITE_CODE(SQLITE_LOCKED_VTAB),
    SQLITE_CODE(SQLITE_CANTOPEN_DIRTYWAL),
    SQLITE_CODE(SQLITE_ERROR_SNAPSHOT),
    SQLITE_CODE(SQLITE_CANTOPEN_SYMLINK),
    SQLITE_CODE(SQLITE_CONSTRAINT_PINNED),
    SQLITE_CODE(SQLITE_OK_SYMLINK),
    SQLITE_CODE(SQLITE_BUSY_TIMEOUT),
    SQLITE_CODE(SQLITE_CORRUPT_INDEX),
    SQLITE_CODE(SQLITE_IOERR_DATA),
    SQLITE_CODE(SQLITE_IOERR_CORRUPTFS),
    {nullptr, 0},
};

/* The other published constants: detect_types bits, authorizer answers and
   actions, limit categories and configuration verbs. */
const ErrorCodeEntry kOtherConstants[] = {
    {"PARSE_DECLTYPES", kParseDecltypes},
    {"PARSE_COLNAMES", kParseColnames},
    SQLITE_CODE(SQLITE_DENY),
    SQLITE_CODE(SQLITE_IGNORE),
    SQLITE_CODE(SQLITE_CREATE_INDEX),
    SQLITE_CODE(SQLITE_CREATE_TABLE),
    SQLITE_CODE(SQLITE_CREATE_TEMP_INDEX),
    SQLITE_CODE(SQLITE_CREATE_TEMP_TABLE),
    SQLITE_CODE(SQLITE_CREATE_TEMP_TRIGGER),
    SQLITE_CODE(SQLITE_CREATE_TEMP_VIEW),
    SQLITE_CODE(SQLITE_CREATE_TRIGGER),
    SQLITE_CODE(SQLITE_CREATE_VIEW),
    SQLITE_CODE(SQLITE_DELETE),
    SQLITE_CODE(SQLITE_DROP_INDEX),
    SQLITE_CODE(SQLITE_DROP_TABLE),
    SQLITE_CODE(SQLITE_DROP_TEMP_INDEX),
    SQLITE_CODE(SQLITE_DROP_TEMP_TABLE),
    SQLITE_CODE(SQLITE_DROP_TEMP_TRIGGER),
    SQLITE_CODE(SQLITE_DROP_TEMP_VIEW),
    SQLITE_CODE(SQLITE_DROP_TRIGGER),
    SQLITE_CODE(SQLITE_DROP_VIEW),
    SQLITE_CODE(SQLITE_INSERT),
    SQLITE_CODE(SQLITE_PRAGMA),
    SQLITE_CODE(SQLITE_READ),
    SQLITE_CODE(SQLITE_SELECT),
    SQLITE_CODE(SQLITE_TRANSACTION),
    SQLITE_CODE(SQLITE_UPDATE),
    SQLITE_CODE(SQLITE_ATTACH),
    SQLITE_CODE(SQLITE_DETACH),
    SQLITE_CODE(SQLITE_ALTER_TABLE),
    SQLITE_CODE(SQLITE_REINDEX),
    SQLITE_CODE(SQLITE_ANALYZE),
    SQLITE_CODE(SQLITE_CREATE_VTABLE),
    SQLITE_CODE(SQLITE_DROP_VTABLE),
    SQLITE_CODE(SQLITE_FUNCTION),
    SQLITE_CODE(SQLITE_SAVEPOINT),
    SQLITE_CODE(SQLITE_RECURSIVE),
    SQLITE_CODE(SQLITE_LIMIT_LENGTH),
    SQLITE_CODE(SQLITE_LIMIT_SQL_LENGTH),
    SQLITE_CODE(SQLITE_LIMIT_COLUMN),
    SQLITE_CODE(SQLITE_LIMIT_EXPR_DEPTH),
    SQLITE_CODE(SQLITE_LIMIT_COMPOUND_SELECT),
    SQLITE_CODE(SQLITE_LIMIT_VDBE_OP),
    SQLITE_CODE(SQLITE_LIMIT_FUNCTION_ARG),
    SQLITE_CODE(SQLITE_LIMIT_ATTACHED),
    SQLITE_CODE(SQLITE_LIMIT_LIKE_PATTERN_LENGTH),
    SQLITE_CODE(SQLITE_LIMIT_VARIABLE_NUMBER),
    SQLITE_CODE(SQLITE_LIMIT_TRIGGER_DEPTH),
    SQLITE_CODE(SQLITE_LIMIT_WORKER_THREADS),
    SQLITE_CODE(SQLITE_DBCONFIG_ENABLE_FKEY),
    SQLITE_CODE(SQLITE_DBCONFIG_ENABLE_TRIGGER),
    SQLITE_CODE(SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER),
    SQLITE_CODE(SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION),
    SQLITE_CODE(SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE),
    SQLITE_CODE(SQLITE_DBCONFIG_ENABLE_QPSG),
    SQLITE_CODE(SQLITE_DBCONFIG_TRIGGER_EQP),
    SQLITE_CODE(SQLITE_DBCONFIG_RESET_DATABASE),
    SQLITE_CODE(SQLITE_DBCONFIG_DEFENSIVE),
    SQLITE_CODE(SQLITE_DBCONFIG_WRITABLE_SCHEMA),
    SQLITE_CODE(SQLITE_DBCONFIG_LEGACY_ALTER_TABLE),
    SQLITE_CODE(SQLITE_DBCONFIG_DQS_DML),
    SQLITE_CODE(SQLITE_DBCONFIG_DQS_DDL),
    SQLITE_CODE(SQLITE_DBCONFIG_ENABLE_VIEW),
    SQLITE_CODE(SQLITE_DBCONFIG_LEGACY_FILE_FORMAT),
    SQLITE_CODE(SQLITE_DBCONFIG_TRUSTED_SCHEMA),
    {nullptr, 0},
};

#undef SQLITE_CODE

// Describes one exception class to create. The two fields are byte offsets into SqliteState rather
// than pointers, because the state exists once per module object while this table is static and
// shared by all of them.
struct ExceptionSpec {
    // The dotted name given to the class. The "sqlite3." prefix is required, since sqlite_exec
    // skips exactly that many characters to get the module attribute's name.
    const char *name;
    size_t field;
    // The offset of the base class's slot. It is signed because offset 0 is a valid field, so only
    // a negative number can mean "no base in the state".
    int base_field;  // -1: Exception
};

// Turns a field of SqliteState into its byte offset, to be resolved later by state_slot. Use it
// only for fields that hold object pointers, as state_slot reads whatever lies there as a
// TalObject pointer.
#define STATE_FIELD(name) offsetof(SqliteState, name)

/* In the order of creation: each base exists before its subclasses. */
const ExceptionSpec kExceptions[] = {
    {"sqlite3.Error", STATE_FIELD(Error), -1},
    {"sqlite3.Warning", STATE_FIELD(Warning), -1},
    {"sqlite3.InterfaceError", STATE_FIELD(InterfaceError), (int)STATE_FIELD(Error)},
    {"sqlite3.DatabaseError", STATE_FIELD(DatabaseError), (int)STATE_FIELD(Error)},
    {"sqlite3.InternalError", STATE_FIELD(InternalError), (int)STATE_FIELD(DatabaseError)},
    {"sqlite3.OperationalError", STATE_FIELD(OperationalError), (int)STATE_FIELD(DatabaseError)},
    {"sqlite3.ProgrammingError", STATE_FIELD(ProgrammingError), (int)STATE_FIELD(DatabaseError)},
    {"sqlite3.IntegrityError", STATE_FIELD(IntegrityError), (int)STATE_FIELD(DatabaseError)},
    {"sqlite3.DataError", STATE_FIELD(DataError), (int)STATE_FIELD(DatabaseError)},
    {"sqlite3.NotSupportedError", STATE_FIELD(NotSupportedError), (int)STATE_FIELD(DatabaseError)},
};

// Pairs an attribute or method name with the state field that keeps its string object, so that
// later lookups need not build the string again.
struct InternedName {
    const char *text;
    size_t field;
};

// A name added here needs a matching field in SqliteState and an entry in sqlite_clear, which
// releases the reference that sqlite_exec stores.
const InternedName kInternedNames[] = {
    {"__adapt__", STATE_FIELD(str___adapt__)},
    {"__conform__", STATE_FIELD(str___conform__)},
    {"executescript", STATE_FIELD(str_executescript)},
    {"finalize", STATE_FIELD(str_finalize)},
    {"inverse", STATE_FIELD(str_inverse)},
    {"step", STATE_FIELD(str_step)},
    {"upper", STATE_FIELD(str_upper)},
    {"value", STATE_FIELD(str_value)},
};

#undef STATE_FIELD

// Returns a reference to the field, not its value, so callers can read a slot or assign to it. The
// offset is not checked and must come from offsetof on an object pointer field of SqliteState.
TalObject *&state_slot(SqliteState *state, size_t offset) {
    return *reinterpret_cast<TalObject **>(reinterpret_cast<char *>(state) + offset);
}

/* The exception class for a result code (primary code in the low byte). */
TalObject *error_class_for_code(SqliteState *state, int code) {
    // Extended codes keep their primary code in the low byte. SQLITE_CONSTRAINT_UNIQUE is 2067, or
    // 8 * 256 + 19, so the mask leaves 19, SQLITE_CONSTRAINT, and the result is IntegrityError.
    // The returned class is borrowed from the state.
    switch (code & 0xff) {
    case SQLITE_INTERNAL:
    case SQLITE_NOTFOUND:
        return state->InternalError;
    case SQLITE_CORRUPT:
    case SQLITE_NOLFS:
    case SQLITE_AUTH:
    case SQLITE_FORMAT:
        return state->DatabaseError;
    case SQLITE_TOOBIG:
        return state->DataError;
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
        return state->IntegrityError;
    case SQLITE_MISUSE:
    case SQLITE_RANGE:
        return state->InterfaceError;
    default:
        // Primary codes 1 to 25 without a case of their own, such as SQLITE_BUSY (5), are
        // operational. Anything outside that range, such as SQLITE_NOTADB (26), gets the general
        // DatabaseError.
        return (code & 0xff) >= 1 && (code & 0xff) <= 25 ? state->OperationalError : state->DatabaseError;
    }
}

// Raises cls with the message and attaches sqlite_errorcode and sqlite_errorname to the instance.
// If a step on the way fails, the function returns with that step's own exception pending instead,
// so callers find an exception set in either case.
void raise_with_error_code(TalObject *cls, int code, const char *message) {
    TalObject *text = TalUnicode_FromString(message);
    if (text == nullptr) {
        return;
    }
    // The instance is made by hand rather than left to the error machinery, because the two
    // attributes must be on it before it is raised.
    TalObject *exc = TalObject_CallOneArg(cls, text);
    Tal_DECREF(text);
    if (exc == nullptr) {
        return;
    }
    TalObject *code_obj = TalLong_FromLong(code);
    const char *name = sqlite_error_code_name(code);
    // A code missing from the table, for example one introduced by a newer library, is named
    // "unknown"; the number in sqlite_errorcode still identifies it.
    TalObject *name_obj = TalUnicode_InternFromString(name != nullptr ? name : "unknown");
    // The chain stops at the first failure and leaves that exception pending. All outcomes then
    // pass through the same releases below, which accept null for an object that could not be
    // made.
    if (code_obj != nullptr && name_obj != nullptr &&
        TalObject_SetAttrString(exc, "sqlite_errorcode", code_obj) == 0 &&
        TalObject_SetAttrString(exc, "sqlite_errorname", name_obj) == 0) {
        TalErr_SetObject(cls, exc);
    }
    Tal_XDECREF(code_obj);
    Tal_XDECREF(name_obj);
    Tal_DECREF(exc);
}

// Publishes the rows up to the null name. It stops at the first failure and returns -1 with the
// exception set; constants added before that stay in the module.
int add_constants(TalObject *module, const ErrorCodeEntry *table) {
    for (const ErrorCodeEntry *entry = table; entry->name != nullptr; entry++) {
        if (TalModule_AddIntConstant(module, entry->name, entry->code) < 0) {
            return -1;
        }
    }
    return 0;
}

/* ---- PrepareProtocol: the marker type of the adaptation protocol ------- */

int prepare_protocol_init(TalObject *, TalObject *, TalObject *) { return 0; }

// Instances of a heap type own a reference to their type, so the collector has to be told about
// it, or a cycle through the type could not be found. There are no other references to visit.
int prepare_protocol_traverse(TalObject *self, visitproc visit, void *arg) {
    Tal_VISIT(Tal_TYPE(self));
    return 0;
}

void prepare_protocol_dealloc(TalObject *self) {
    // The type is read first because self is gone after tp_free, and its reference is dropped last
    // because the type must outlive the call made through it.
    TalTypeObject *type = Tal_TYPE(self);
    // The object leaves the collector's list before it is torn down, so a collection cannot come
    // across a half-destroyed instance.
    TalObject_GC_UnTrack(self);
    type->tp_free(self);
    Tal_DECREF(type);
}

// The init slot returns success without looking at its arguments, and no slot adds behaviour
// beyond construction and collection: the type matters only for its identity, as the second half
// of an adapter key.
TalType_Slot prepare_protocol_slots[] = {
    {Tal_tp_dealloc, (void *)prepare_protocol_dealloc},
    {Tal_tp_init, (void *)prepare_protocol_init},
    {Tal_tp_traverse, (void *)prepare_protocol_traverse},
    {Tal_tp_doc, (void *)"The object adaption protocol type."},
    {0, nullptr},
};

// Instances are bare objects with no fields. The HAVE_GC flag obliges the type to supply the
// traverse slot above, the immutable flag keeps its attributes from being changed at run time, and
// without a base type flag it cannot be subclassed.
TalType_Spec prepare_protocol_spec = {
    "sqlite3.PrepareProtocol",
    sizeof(TalObject),
    0,
    Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_IMMUTABLETYPE,
    prepare_protocol_slots,
};

}  // namespace

// The returned state belongs to the module object and is valid only as long as that module lives.
SqliteState *sqlite_state_of_module(TalObject *module) {
    return static_cast<SqliteState *>(TalModule_GetState(module));
}

// Finds the state from a type, for code that is handed an instance or a class rather than the
// module. The search follows the base classes, so a user's subclass of one of the heap types works
// too. Returns null with an exception set if no class in the chain belongs to this module.
SqliteState *sqlite_state_of_type(TalTypeObject *type) {
    TalObject *module = TalType_GetModuleByDef(type, &sqlite_module);
    return module != nullptr ? sqlite_state_of_module(module) : nullptr;
}

// A linear search for the exact code, extended bits included, with null for no match. It covers
// kErrorCodes alone because numbers in the other table overlap: SQLITE_DENY and SQLITE_ERROR are
// both 1. The returned text is static and must not be freed.
const char *sqlite_error_code_name(int code) {
    for (const ErrorCodeEntry *entry = kErrorCodes; entry->name != nullptr; entry++) {
        if (entry->code == code) {
            return entry->name;
        }
    }
    return nullptr;
}

// Raises the exception for the most recent failure on db. SQLite keeps only the latest outcome per
// connection, so call this before any other call on db can replace it.
void sqlite_set_database_error(SqliteState *state, sqlite3 *db) {
    int code = sqlite3_errcode(db);
    // With no error recorded, any exception already pending is dropped, so a caller must not
    // assume that one is set on return.
    if (code == SQLITE_OK) {
        TalErr_Clear();
        return;
    }
    if (code == SQLITE_NOMEM) {
        TalErr_NoMemory();
        return;
    }
    // The class comes from the ordinary code and the attributes from the extended one. By default
    // a violated UNIQUE constraint gives 19 from the first call and 2067 from the second: an
    // IntegrityError whose sqlite_errorname is "SQLITE_CONSTRAINT_UNIQUE".
    raise_with_error_code(error_class_for_code(state, code), sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

// The variant for callers that have a result code but no connection to ask. The message is
// therefore SQLite's general text for the code, without details such as the table or column
// concerned. SQLITE_OK clears a pending exception here as well.
void sqlite_set_error_from_code(SqliteState *state, int code) {
    if (code == SQLITE_OK) {
        TalErr_Clear();
        return;
    }
    // The mask looks at the primary code only. SQLITE_IOERR_NOMEM is 3082, or 12 * 256 + 10, so
    // its low byte is SQLITE_IOERR and it is raised as an OperationalError, not as a memory error.
    if ((code & 0xff) == SQLITE_NOMEM) {
        TalErr_NoMemory();
        return;
    }
    raise_with_error_code(error_class_for_code(state, code), code, sqlite3_errstr(code));
}

// Converts an int to SQLite's signed 64-bit range. Returns 0 with *out set, or -1 with an
// exception set and *out left untouched.
int sqlite_int64_from_object(TalObject *obj, sqlite3_int64 *out) {
    int overflow = 0;
    long long value = TalLong_AsLongLongAndOverflow(obj, &overflow);
    // -1 is both a legitimate value and the failure mark, so only a pending exception tells them
    // apart.
    if (value == -1 && TalErr_Occurred()) {
        return -1;
    }
    // An int that is too large also yields -1, but with no exception pending, so it passes the
    // test above and is caught here. 9223372036854775807 still fits; one more sets overflow to 1.
    if (overflow != 0) {
        TalErr_SetString(TalExc_OverflowError, "Talvo int too large to convert to SQLite INTEGER");
        return -1;
    }
    *out = value;
    return 0;
}

/* Asks one side of the protocol (proto.__adapt__(obj) or obj.__conform__(proto)):
   1 with *result set, 0 for no answer, -1 on error. */
static int sqlite_try_adapt_hook(TalObject *owner, TalObject *name, TalObject *arg, TalObject **result) {
    TalObject *hook = nullptr;
    // A missing attribute is not an error here: the call succeeds and leaves hook null. A negative
    // result means that the lookup itself raised something else.
    if (TalObject_GetOptionalAttr(owner, name, &hook) < 0) {
        return -1;
    }
    if (hook == nullptr) {
        return 0;
    }
    TalObject *answer = TalObject_CallOneArg(hook, arg);
    Tal_DECREF(hook);
    if (answer == nullptr) {
        // A TypeError counts as "cannot adapt this" and is cleared so that the next step can be
        // tried. This holds wherever in the hook it was raised. Other exceptions stop the
        // adaptation and reach the caller.
        if (!TalErr_ExceptionMatches(TalExc_TypeError)) {
            return -1;
        }
        TalErr_Clear();
        return 0;
    }
    // None also means no answer, so a hook cannot adapt an object to None; a registered adapter
    // can, because its result is returned unexamined.
    if (answer == Tal_None) {
        Tal_DECREF(answer);
        return 0;
    }
    *result = answer;
    return 1;
}

// Tries, in order, the registered adapter, proto.__adapt__(obj), obj.__conform__(proto) and the
// fallback alt, and raises ProgrammingError if none applies. The first answer wins. The result is
// a new reference, or null with an exception set.
TalObject *sqlite_adapt_object(SqliteState *state, TalObject *obj, TalObject *proto, TalObject *alt) {
    // The key has the same shape as the one register_adapter stores. It uses the object's exact
    // type, so an adapter registered for a class is not found for instances of its subclasses.
    TalObject *key = TalTuple_Pack(2, (TalObject *)Tal_TYPE(obj), proto);
    if (key == nullptr) {
        return nullptr;
    }
    TalObject *adapter = nullptr;
    // The lookup yields a strong reference, which keeps the adapter alive during the call even if
    // its own code replaces the registry entry.
    int found = TalDict_GetItemRef(state->adapters, key, &adapter);
    Tal_DECREF(key);
    if (found < 0) {
        return nullptr;
    }
    // A registered adapter is final. If it raises, even a TypeError, the error goes to the caller
    // and neither the hooks nor alt are tried.
    if (adapter != nullptr) {
        TalObject *adapted = TalObject_CallOneArg(adapter, obj);
        Tal_DECREF(adapter);
        return adapted;
    }
    TalObject *result = nullptr;
    int rc = sqlite_try_adapt_hook(proto, state->str___adapt__, obj, &result);
    // The object's side is asked only when the protocol's side gave no answer; an error from the
    // first hook skips the second.
    if (rc == 0) {
        rc = sqlite_try_adapt_hook(obj, state->str___conform__, proto, &result);
    }
    if (rc < 0) {
        return nullptr;
    }
    if (rc > 0) {
        return result;
    }
    // Null means that the caller gave no fallback. An explicit None is a real object and is
    // returned as such. Errors raised by the hooks have already returned above, so alt does not
    // hide them.
    if (alt != nullptr) {
        return Tal_NewRef(alt);
    }
    TalErr_SetString(state->ProgrammingError, "can't adapt");
    return nullptr;
}

/*[parser declaration]
module _sqlite3
[end of parser declaration]*/

#include "clinic/module.cpp.h"

/*[parser declaration]
_sqlite3.adapt
    obj: object
    proto: object(c_default="nullptr") = PrepareProtocolType
    alt: object = NULL
    /
Adapt given object to given protocol.
[end of parser declaration]*/
static TalObject *_sqlite3_adapt_impl(TalObject *module, TalObject *obj, TalObject *proto, TalObject *alt) {
    SqliteState *state = sqlite_state_of_module(module);
    // The default type lives in the module state and has no address known at compile time, so the
    // argument parser passes null for it and the substitution happens here.
    if (proto == nullptr) {
        proto = (TalObject *)state->PrepareProtocolType;
    }
    return sqlite_adapt_object(state, obj, proto, alt);
}

/*[parser declaration]
_sqlite3.complete_statement
    statement: str
Checks if a string contains a complete SQL statement.
[end of parser declaration]*/
static TalObject *_sqlite3_complete_statement_impl(TalObject *, const char *statement) {
    // SQLite checks only whether the text ends in a semicolon that closes a statement, not whether
    // the SQL is valid: "select 1;" gives True and "select 1" gives False.
    return TalBool_FromLong(sqlite3_complete(statement));
}

/*[parser declaration]
_sqlite3.enable_callback_tracebacks
    enable: object
    /
Enable or disable callback functions throwing errors to stderr.
[end of parser declaration]*/
static TalObject *_sqlite3_enable_callback_tracebacks_impl(TalObject *module, TalObject *enable) {
    // As -1 is also a valid int, the pending exception decides whether the conversion failed. On
    // failure the setting keeps its former value.
    int value = TalLong_AsInt(enable);
    if (value == -1 && TalErr_Occurred()) {
        return nullptr;
    }
    // The flag sits in the module state, so the setting is shared by whatever uses this module
    // object and not tied to one connection.
    sqlite_state_of_module(module)->callback_tracebacks = value;
    return Tal_NewRef(Tal_None);
}

/*[parser declaration]
_sqlite3.register_adapter
    type: object
    adapter: object
    /
Register a function to adapt Talvo objects to SQLite values.
[end of parser declaration]*/
static TalObject *_sqlite3_register_adapter_impl(TalObject *module, TalObject *type, TalObject *adapter) {
    SqliteState *state = sqlite_state_of_module(module);
    // Types are compared by identity, so registering for a subclass of int does not set the flag.
    // Nothing in this unit resets it, and it is set before the registry is changed, so it stays
    // set even if a later step fails.
    if (type == (TalObject *)&TalLong_Type || type == (TalObject *)&TalFloat_Type ||
        type == (TalObject *)&TalUnicode_Type || type == (TalObject *)&TalByteArray_Type) {
        state->base_type_adapted = 1;
    }
    // Adapters are filed under PrepareProtocolType, which is also the default protocol of adapt(),
    // so the two meet on the same key.
    TalObject *key = TalTuple_Pack(2, type, (TalObject *)state->PrepareProtocolType);
    if (key == nullptr) {
        return nullptr;
    }
    // Registering again for the same type replaces the earlier adapter. The dict takes its own
    // references, so the key is released here on success and on failure alike.
    int rc = TalDict_SetItem(state->adapters, key, adapter);
    Tal_DECREF(key);
    return rc < 0 ? nullptr : Tal_NewRef(Tal_None);
}

/* register_converter(typename, converter, /): parsed by hand, since the
   parameter name is a keyword of C++. */
static TalObject *sqlite_register_converter(TalObject *module, TalObject *const *args, Tal_ssize_t nargs) {
    // Exactly two positional arguments are accepted. The check must come before args[0] and
    // args[1] are read.
    if (!_TalArg_CheckPositional("register_converter", nargs, 2, 2)) {
        return nullptr;
    }
    TalObject *type_name = args[0];
    TalObject *converter = args[1];
    if (!TalUnicode_Check(type_name)) {
        _TalArg_BadArgument("register_converter", "argument 1", "str", type_name);
        return nullptr;
    }
    SqliteState *state = sqlite_state_of_module(module);
    // Names are filed in upper case, so "point" and "Point" share the entry "POINT" and the later
    // registration replaces the earlier. Code that looks up a converter has to use the upper-case
    // form as well.
    TalObject *key = TalObject_CallMethodNoArgs(type_name, state->str_upper);
    if (key == nullptr) {
        return nullptr;
    }
    int rc = TalDict_SetItem(state->converters, key, converter);
    Tal_DECREF(key);
    return rc < 0 ? nullptr : Tal_NewRef(Tal_None);
}

/* connect() forwards its arguments unchanged to the factory; the
   Connection initialiser does the checking. */
static TalObject *sqlite_connect(TalObject *module, TalObject *const *args, Tal_ssize_t nargsf,
                                 TalObject *kwnames) {
    SqliteState *state = sqlite_state_of_module(module);
    // The count arrives with a flag bit of the calling convention mixed in. The bare number serves
    // the arithmetic here, while the original value is handed on to the factory.
    Tal_ssize_t nargs = TalVectorcall_NARGS(nargsf);
    // Only positional arguments count, so connect("a", timeout=1) does not warn. A call with more
    // than eight gets no warning and goes to the factory as it is.
    if (nargs > 1 && nargs <= 8) {
        // A negative result means that the warning filters turned the warning into an exception;
        // the call then ends before the factory runs.
        if (TalErr_WarnEx(TalExc_DeprecationWarning,
                          "Passing more than 1 positional argument to sqlite3.connect() is deprecated. "
                          "Parameters 'timeout', 'detect_types', 'isolation_level', 'check_same_thread', "
                          "'factory', 'cached_statements' and 'uri' will become keyword-only parameters in "
                          "Talvo 3.15.",
                          1) < 0) {
            return nullptr;
        }
    }
    TalObject *factory = (TalObject *)state->ConnectionType;
    // The factory is the sixth parameter, after database, timeout, detect_types, isolation_level
    // and check_same_thread, hence index 5. If it is also given by keyword, the positional one is
    // called and still receives both.
    if (nargs > 5) {
        factory = args[5];
    } else if (kwnames != nullptr) {
        Tal_ssize_t nkw = TalTuple_GET_SIZE(kwnames);
        for (Tal_ssize_t i = 0; i < nkw; i++) {
            TalObject *name = TalTuple_GET_ITEM(kwnames, i);
            if (TalUnicode_Check(name) && TalUnicode_CompareWithASCIIString(name, "factory") == 0) {
                // Keyword values follow the positional ones in args, in the order of kwnames. For
                // connect("a", factory=F), nargs is 1 and i is 0, so F is args[1].
                factory = args[nargs + i];
                break;
            }
        }
    }
    // The factory receives every argument, including the factory argument itself, so a custom
    // factory has to accept that parameter when it is passed.
    return TalObject_Vectorcall(factory, args, nargsf, kwnames);
}

// The text before the "--" line is the signature that introspection tools read, and help() shows
// the rest. The "--" and the blank line after it must stay in place for that split to work.
static const char sqlite_connect_doc[] =
    "connect($module, /, database, timeout=5.0, detect_types=0,\n"
    "        isolation_level='', check_same_thread=True,\n"
    "        factory=ConnectionType, cached_statements=128, uri=False, *,\n"
    "        autocommit=sqlite3.LEGACY_TRANSACTION_CONTROL)\n"
    "--\n"
    "\n"
    "Open a connection to the SQLite database file 'database'.\n"
    "\n"
    "You can use \":memory:\" to open a database connection to a database that\n"
    "resides in RAM instead of on disk.\n"
    "\n"
    "Note: Passing more than 1 positional argument to sqlite3.connect() is\n"
    "deprecated. Parameters 'timeout', 'detect_types', 'isolation_level',\n"
    "'check_same_thread', 'factory', 'cached_statements' and 'uri' will\n"
    "become keyword-only parameters in Talvo 3.15.";

// clang-format off
static TalMethodDef sqlite_methods[] = {
    _SQLITE3_ADAPT_METHODDEF
    _SQLITE3_COMPLETE_STATEMENT_METHODDEF
    {"connect", (TalCFunction)(void (*)(void))sqlite_connect, METH_FASTCALL | METH_KEYWORDS, sqlite_connect_doc},
    _SQLITE3_ENABLE_CALLBACK_TRACEBACKS_METHODDEF
    _SQLITE3_REGISTER_ADAPTER_METHODDEF
    {"register_converter", (TalCFunction)(void (*)(void))sqlite_register_converter, METH_FASTCALL,
     "register_converter($module, typename, converter, /)\n--\n\nRegister a function to convert SQLite values to Talvo objects."},
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

static int sqlite_exec(TalObject *module) {
    // Fills the state in order of dependence: types before they are published, and exceptions
    // before the first use of InterfaceError. On failure it returns -1 at once without undoing
    // anything, as whatever was stored belongs to the state and is released by sqlite_clear.
    SqliteState *state = sqlite_state_of_module(module);
    // This asks the library loaded at run time, which may differ from the header used for the
    // build. The number is major * 1000000 + minor * 1000 + patch, so 3.15.2 is 3015002.
    if (sqlite3_libversion_number() < 3015002) {
        TalErr_SetString(TalExc_ImportError, "sqlite3: SQLite 3.15.2 or higher required");
        return -1;
    }
    // Initialising explicitly lets a failure surface as an ImportError here instead of at the
    // first connection.
    int rc = sqlite3_initialize();
    if (rc != SQLITE_OK) {
        TalErr_SetString(TalExc_ImportError, sqlite3_errstr(rc));
        return -1;
    }
    if (sqlite_row_setup_types(module, state) < 0 || sqlite_cursor_setup_types(module, state) < 0 ||
        sqlite_connection_setup_types(module, state) < 0 || sqlite_statement_setup_types(module, state) < 0 ||
        sqlite_blob_setup_types(module, state) < 0) {
        return -1;
    }
    // Passing the module ties the type to it, which is the link that sqlite_state_of_type follows.
    state->PrepareProtocolType =
        (TalTypeObject *)TalType_FromModuleAndSpec(module, &prepare_protocol_spec, nullptr);
    if (state->PrepareProtocolType == nullptr) {
        return -1;
    }
    // These types become module attributes. StatementType is kept in the state but not published.
    if (TalModule_AddType(module, state->ConnectionType) < 0 || TalModule_AddType(module, state->CursorType) < 0 ||
        TalModule_AddType(module, state->PrepareProtocolType) < 0 ||
        TalModule_AddType(module, state->RowType) < 0 || TalModule_AddType(module, state->BlobType) < 0) {
        return -1;
    }
    for (const ExceptionSpec &spec : kExceptions) {
        // The base is read from a slot filled by an earlier turn of this loop: for
        // sqlite3.DataError it is the DatabaseError created before. A row placed ahead of its base
        // would read an empty slot.
        TalObject *base = spec.base_field < 0 ? TalExc_Exception : state_slot(state, (size_t)spec.base_field);
        TalObject *cls = TalErr_NewException(spec.name, base, nullptr);
        if (cls == nullptr) {
            return -1;
        }
        // The state takes over the new reference before the class is published, so a failure below
        // does not leak it. The module gets a reference of its own, and deleting the attribute
        // does not affect the state.
        state_slot(state, spec.field) = cls;
        // sizeof counts the terminating zero, so sizeof("sqlite3.") - 1 is 8, and "sqlite3.Error"
        // advanced by 8 is "Error".
        if (TalModule_AddObjectRef(module, spec.name + sizeof("sqlite3.") - 1, cls) < 0) {
            return -1;
        }
    }
    for (const InternedName &name : kInternedNames) {
        TalObject *text = TalUnicode_InternFromString(name.text);
        if (text == nullptr) {
            return -1;
        }
        // The slot owns the reference, which sqlite_clear gives back.
        state_slot(state, name.field) = text;
    }
    if (add_constants(module, kErrorCodes) < 0 || add_constants(module, kOtherConstants) < 0) {
        return -1;
    }
    if (TalModule_AddStringConstant(module, "sqlite_version", sqlite3_libversion()) < 0 ||
        TalModule_AddIntConstant(module, "LEGACY_TRANSACTION_CONTROL", kLegacyTransactionControl) < 0) {
        return -1;
    }
    int mode = sqlite3_threadsafe();
    // Translates SQLite's threading mode into the DB-API threadsafety level: single-thread 0 stays
    // 0, serialized 1 becomes 3 (threads may share connections and cursors), and multi-thread 2
    // becomes 1 (threads may share the module only).
    static const int kThreadSafety[] = {0, 3, 1};
    // The range test guards the table index below; a mode without an entry fails the import rather
    // than publishing a wrong level.
    if (mode < 0 || mode > 2) {
        TalErr_Format(state->InterfaceError,
                      "Unable to interpret SQLite threadsafety mode. Got %d, expected 0, 1, or 2", mode);
        return -1;
    }
    if (TalModule_AddIntConstant(module, "threadsafety", kThreadSafety[mode]) < 0) {
        return -1;
    }
    state->adapters = TalDict_New();
    // The module attribute and the state refer to the same dict, so entries made by
    // register_adapter show up in it, and changes made through the attribute affect adaptation.
    if (state->adapters == nullptr || TalModule_AddObjectRef(module, "adapters", state->adapters) < 0) {
        return -1;
    }
    state->converters = TalDict_New();
    if (state->converters == nullptr || TalModule_AddObjectRef(module, "converters", state->converters) < 0) {
        return -1;
    }
    state->lru_cache = TalImport_ImportModuleAttrString("functools", "lru_cache");
    return state->lru_cache == nullptr ? -1 : 0;
}

// Reports the references owned by the state to the cycle collector. The interned strings are left
// out because a string refers to no other object and cannot be part of a cycle. A new field that
// can hold such references belongs both here and in sqlite_clear.
static int sqlite_traverse(TalObject *module, visitproc visit, void *arg) {
    SqliteState *state = sqlite_state_of_module(module);
    TalObject *fields[] = {state->DataError,
                           state->DatabaseError,
                           state->Error,
                           state->IntegrityError,
                           state->InterfaceError,
                           state->InternalError,
                           state->NotSupportedError,
                           state->OperationalError,
                           state->ProgrammingError,
                           state->Warning,
                           state->converters,
                           state->lru_cache,
                           state->adapters,
                           (TalObject *)state->BlobType,
                           (TalObject *)state->ConnectionType,
                           (TalObject *)state->CursorType,
                           (TalObject *)state->PrepareProtocolType,
                           (TalObject *)state->RowType,
                           (TalObject *)state->StatementType};
    for (TalObject *field : fields) {
        // Tal_VISIT skips null, so a state that sqlite_exec filled only in part can be traversed.
        // It also returns from this function when the visitor reports a nonzero value, and it
        // relies on the parameters being called visit and arg.
        Tal_VISIT(field);
    }
    return 0;
}

// Drops every reference listed here, the interned strings included, since this also serves as the
// final release.
static int sqlite_clear(TalObject *module) {
    SqliteState *state = sqlite_state_of_module(module);
    // The array holds addresses of the fields, not copies of their values, so that clearing resets
    // the state itself.
    TalObject **objects[] = {&state->DataError,
                             &state->DatabaseError,
                             &state->Error,
                             &state->IntegrityError,
                             &state->InterfaceError,
                             &state->InternalError,
                             &state->NotSupportedError,
                             &state->OperationalError,
                             &state->ProgrammingError,
                             &state->Warning,
                             &state->converters,
                             &state->lru_cache,
                             &state->adapters,
                             (TalObject **)&state->BlobType,
                             (TalObject **)&state->ConnectionType,
                             (TalObject **)&state->CursorType,
                             (TalObject **)&state->PrepareProtocolType,
                             (TalObject **)&state->RowType,
                             (TalObject **)&state->StatementType,
                             &state->str___adapt__,
                             &state->str___conform__,
                             &state->str_executescript,
                             &state->str_finalize,
                             &state->str_inverse,
                             &state->str_step,
                             &state->str_upper,
                             &state->str_value};
    for (TalObject **field : objects) {
        // Each field is set to null before its reference is dropped, so code that runs during the
        // release does not find a dying object there, and a second call finds nothing left to do.
        Tal_CLEAR(*field);
    }
    return 0;
}

// Runs when the module object is destroyed. The collector may have called sqlite_clear already or
// not at all; both are fine, as cleared fields are skipped.
static void sqlite_free(void *module) { (void)sqlite_clear(static_cast<TalObject *>(module)); }

// The exec function runs once for each module object. The two declarations after it promise that
// the module works with a separate lock per interpreter and without a global lock, so new mutable
// data belongs in SqliteState, not in static variables.
static TalModuleDef_Slot sqlite_slots[] = {
    {Tal_mod_exec, reinterpret_cast<void *>(sqlite_exec)},
    {Tal_mod_multiple_interpreters, Tal_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Tal_mod_gil, Tal_MOD_GIL_NOT_USED},
    {0, nullptr},
};

// The size makes the runtime allocate a SqliteState for each module object. The address of this
// definition is also the key by which sqlite_state_of_type recognises the module, so there must be
// only one.
TalModuleDef sqlite_module = {
    TalModuleDef_HEAD_INIT, "_sqlite3",      nullptr,      sizeof(SqliteState), sqlite_methods,
    sqlite_slots,           sqlite_traverse, sqlite_clear, sqlite_free,
};

// Only the definition is returned. The import machinery then creates the module and calls
// sqlite_exec, so nothing is set up yet at this point.
TAL_MODINIT_FUNC TalInit__sqlite3(void) { return TalModuleDef_Init(&sqlite_module); }
