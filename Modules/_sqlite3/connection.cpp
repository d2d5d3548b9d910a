/* sqlite3.Connection: one open SQLite database.

   The initialiser opens the database with the runtime lock released and
   builds the connection's statement cache by wrapping the connection's own
   call (which prepares one statement) in functools.lru_cache. Every
   operation is guarded: the object must have been initialised, must still
   be open, and, unless check_same_thread is off, must be used from the
   thread that opened it. Transactions follow one of three modes (legacy,
   autocommit on, autocommit off); each transaction statement is a fixed
   text run through one prepare-step-finalize routine without the runtime
   lock. A finalizer warns about and closes connections left open. */
#include "sqlite_internal.h"

#include <climits>
#include <cmath>
#include <initializer_list>

namespace {

const char *const kIsolationLevels[] = {"", "DEFERRED", "IMMEDIATE", "EXCLUSIVE"};

ConnectionObject *as_connection(TalObject *op) { return reinterpret_cast<ConnectionObject *>(op); }

/* The canonical level text for a str value; raises for anything else. */
int isolation_level_from_object(TalObject *value, const char **out) {
    if (value == Tal_None) {
        *out = nullptr;
        return 0;
    }
    if (!TalUnicode_Check(value)) {
        TalErr_SetString(TalExc_TypeError, "isolation_level must be str or None");
        return -1;
    }
    const char *text = _TalUnicode_AsUTF8NoNUL(value);
    if (text == nullptr) {
        return -1;
    }
    for (const char *level : kIsolationLevels) {
        if (sqlite3_stricmp(text, level) == 0) {
            *out = level;
            return 0;
        }
    }
    TalErr_SetString(TalExc_ValueError,
                     "isolation_level string must be '', 'DEFERRED', 'IMMEDIATE', or 'EXCLUSIVE'");
    return -1;
}

/* True, False or the int -1; every other value is refused. */
int autocommit_from_object(TalObject *value, int32_t *out) {
    if (value == Tal_True) {
        *out = 1;
        return 0;
    }
    if (value == Tal_False) {
        *out = 0;
        return 0;
    }
    if (TalLong_Check(value) && !TalBool_Check(value)) {
        int overflow = 0;
        long long number = TalLong_AsLongLongAndOverflow(value, &overflow);
        if (number == -1 && TalErr_Occurred()) {
            return -1;
        }
        if (overflow == 0 && number == kLegacyTransactionControl) {
            *out = kLegacyTransactionControl;
            return 0;
        }
    }
    TalErr_SetString(TalExc_ValueError, "autocommit must be True, False, or sqlite3.LEGACY_TRANSACTION_CONTROL");
    return -1;
}

/* The busy timeout in milliseconds: NaN is refused, the product is clamped
   to the int range (a negative value still turns the handler off). */
int busy_timeout_ms(double timeout, int *out) {
    if (std::isnan(timeout)) {
        TalErr_SetString(TalExc_ValueError, "timeout must not be NaN");
        return -1;
    }
    double ms = timeout * 1000.0;
    if (ms >= (double)INT_MAX) {
        *out = INT_MAX;
    } else if (ms <= (double)INT_MIN) {
        *out = INT_MIN;
    } else {
        *out = (int)ms;
    }
    return 0;
}

int connection_clear(TalObject *op) {
    ConnectionObject *self = as_connection(op);
    Tal_CLEAR(self->statement_cache);
    Tal_CLEAR(self->cursors);
    Tal_CLEAR(self->blobs);
    Tal_CLEAR(self->row_factory);
    Tal_CLEAR(self->text_factory);
    for (SqliteCallbackContext *ctx : {self->trace_context, self->progress_context, self->authorizer_context}) {
        if (ctx != nullptr) {
            Tal_CLEAR(ctx->callable);
            Tal_CLEAR(ctx->module);
        }
    }
    return 0;
}

int connection_traverse(TalObject *op, visitproc visit, void *arg) {
    ConnectionObject *self = as_connection(op);
    Tal_VISIT(Tal_TYPE(op));
    Tal_VISIT(self->statement_cache);
    Tal_VISIT(self->cursors);
    Tal_VISIT(self->blobs);
    Tal_VISIT(self->row_factory);
    Tal_VISIT(self->text_factory);
    for (SqliteCallbackContext *ctx : {self->trace_context, self->progress_context, self->authorizer_context}) {
        if (ctx != nullptr) {
            Tal_VISIT(ctx->callable);
            Tal_VISIT(ctx->module);
        }
    }
    return 0;
}

/* Closes the handle; in the False mode an open transaction is rolled back
   first. Returns 0, or -1 when that rollback failed (the handle is still
   closed). */
int connection_close(ConnectionObject *self) {
    if (self->db == nullptr) {
        return 0;
    }
    int rc = 0;
    if (self->autocommit == 0 && !sqlite3_get_autocommit(self->db)) {
        rc = sqlite_run_transaction_statement(self, "ROLLBACK", sizeof("ROLLBACK"));
    }
    sqlite_close_blob_handles(self);
    sqlite3 *db = self->db;
    self->db = nullptr;
    // A statement still running (the close may come from one of its
    // callbacks) must not reach the hook contexts freed below.
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, nullptr, nullptr);
    sqlite3_progress_handler(db, 0, nullptr, nullptr);
    sqlite3_set_authorizer(db, nullptr, nullptr);
    Tal_BEGIN_ALLOW_THREADS
    sqlite3_close_v2(db);
    Tal_END_ALLOW_THREADS
    SqliteCallbackContext *contexts[] = {self->trace_context, self->progress_context, self->authorizer_context};
    self->trace_context = self->progress_context = self->authorizer_context = nullptr;
    for (SqliteCallbackContext *ctx : contexts) {
        sqlite_free_callback_context(ctx);
    }
    return rc;
}

void connection_finalize(TalObject *op) {
    ConnectionObject *self = as_connection(op);
    TalObject *pending = TalErr_GetRaisedException();
    bool finalizing = _Tal_IsInterpreterFinalizing(TalInterpreterState_Get()) != 0;
    if (finalizing && self->db != nullptr) {
        sqlite3_trace_v2(self->db, SQLITE_TRACE_STMT, nullptr, nullptr);
        sqlite3_progress_handler(self->db, 0, nullptr, nullptr);
        sqlite3_set_authorizer(self->db, nullptr, nullptr);
    }
    if (self->db != nullptr) {
        if (TalErr_ResourceWarning(op, 1, "unclosed database in %R", op) < 0) {
            if (TalErr_ExceptionMatches(TalExc_Warning)) {
                TalErr_FormatUnraisable("Exception ignored while finalizing database connection %R", op);
            } else {
                TalErr_Clear();
            }
        }
    }
    if (connection_close(self) < 0) {
        if (finalizing) {
            TalErr_Clear();
        } else {
            TalErr_FormatUnraisable("Exception ignored while closing database %R", op);
        }
    }
    TalErr_SetRaisedException(pending);
}

void connection_dealloc(TalObject *op) {
    if (TalObject_CallFinalizerFromDealloc(op) < 0) {
        return;
    }
    TalTypeObject *type = Tal_TYPE(op);
    TalObject_GC_UnTrack(op);
    (void)connection_clear(op);
    type->tp_free(op);
    Tal_DECREF(type);
}

/* The initialised part of the connection check. */
int check_initialized(ConnectionObject *self) {
    if (!self->initialized) {
        SqliteState *state = sqlite_state_of_type(Tal_TYPE(self));
        if (state != nullptr) {
            TalErr_SetString(state->ProgrammingError, "Base Connection.__init__ not called.");
        }
        return 0;
    }
    return 1;
}

int guard(ConnectionObject *self) { return sqlite_check_thread(self) && sqlite_check_connection(self); }

int commit_transaction(ConnectionObject *self, const char *sql, int length) {
    if (!guard(self)) {
        return -1;
    }
    if (self->autocommit == kLegacyTransactionControl) {
        if (!sqlite3_get_autocommit(self->db)) {
            return sqlite_run_transaction_statement(self, sql, length);
        }
    } else if (self->autocommit == 0) {
        if (sqlite_run_transaction_statement(self, sql, length) < 0) {
            return -1;
        }
        return sqlite_run_transaction_statement(self, "BEGIN", sizeof("BEGIN"));
    }
    return 0;
}

int commit(ConnectionObject *self) { return commit_transaction(self, "COMMIT", sizeof("COMMIT")); }
int rollback(ConnectionObject *self) { return commit_transaction(self, "ROLLBACK", sizeof("ROLLBACK")); }

TalObject *make_cursor(ConnectionObject *self, TalObject *factory) {
    if (!guard(self)) {
        return nullptr;
    }
    SqliteState *state = self->state;
    if (factory == nullptr) {
        factory = (TalObject *)state->CursorType;
    }
    TalObject *cursor = TalObject_CallOneArg(factory, (TalObject *)self);
    if (cursor == nullptr) {
        return nullptr;
    }
    if (!TalObject_TypeCheck(cursor, state->CursorType)) {
        TalErr_Format(TalExc_TypeError, "factory must return a cursor, not %.100s", Tal_TYPE(cursor)->tp_name);
        Tal_DECREF(cursor);
        return nullptr;
    }
    if (self->created_cursors > 199) {
        self->created_cursors = 0;
        TalObject *alive = TalList_New(0);
        if (alive == nullptr) {
            Tal_DECREF(cursor);
            return nullptr;
        }
        for (Tal_ssize_t i = 0; i < TalList_GET_SIZE(self->cursors); i++) {
            TalObject *ref = TalList_GET_ITEM(self->cursors, i);
            if (!_TalWeakref_IsDead(ref) && TalList_Append(alive, ref) < 0) {
                Tal_DECREF(alive);
                Tal_DECREF(cursor);
                return nullptr;
            }
        }
        Tal_SETREF(self->cursors, alive);
    } else {
        self->created_cursors++;
    }
    if (self->row_factory != nullptr && self->row_factory != Tal_None) {
        CursorObject *c = reinterpret_cast<CursorObject *>(cursor);
        Tal_XSETREF(c->row_factory, Tal_NewRef(self->row_factory));
    }
    return cursor;
}

TalObject *run_shortcut(ConnectionObject *self, int multiple, TalObject *sql, TalObject *parameters) {
    TalObject *cursor = make_cursor(self, nullptr);
    if (cursor == nullptr) {
        return nullptr;
    }
    TalObject *result = sqlite_run_query(reinterpret_cast<CursorObject *>(cursor), multiple, sql, parameters);
    if (result == nullptr) {
        Tal_DECREF(cursor);
        return nullptr;
    }
    Tal_DECREF(result);
    return cursor;
}

}  // namespace

int sqlite_check_thread(ConnectionObject *self) {
    if (self->check_same_thread) {
        unsigned long ident = TalThread_get_thread_ident();
        if (ident != self->thread_ident) {
            TalErr_Format(self->ProgrammingError,
                          "SQLite objects created in a thread can only be used in that same thread. "
                          "The object was created in thread id %lu and this is thread id %lu.",
                          (unsigned long)self->thread_ident, ident);
            return 0;
        }
    }
    return 1;
}

int sqlite_check_connection(ConnectionObject *self) {
    if (!check_initialized(self)) {
        return 0;
    }
    if (self->db == nullptr) {
        TalErr_SetString(self->state->ProgrammingError, "Cannot operate on a closed database.");
        return 0;
    }
    return 1;
}

int sqlite_run_transaction_statement(ConnectionObject *self, const char *sql, int length) {
    sqlite3_stmt *stmt = nullptr;
    int rc;
    Tal_BEGIN_ALLOW_THREADS
    rc = sqlite3_prepare_v2(self->db, sql, length, &stmt, nullptr);
    if (rc == SQLITE_OK) {
        (void)sqlite3_step(stmt);
        rc = sqlite3_finalize(stmt);
    }
    Tal_END_ALLOW_THREADS
    if (rc != SQLITE_OK) {
        sqlite_set_database_error(self->state, self->db);
        return -1;
    }
    return 0;
}

/*[parser declaration]
module _sqlite3
class _sqlite3.Connection "ConnectionObject *" ""
[end of parser declaration]*/

#include "clinic/connection.cpp.h"

/*[parser declaration]
_sqlite3.Connection.__init__ as connection_init
    database: object
    * [from 3.15]
    timeout: double = 5.0
    detect_types: int = 0
    isolation_level: object(c_default="nullptr") = ''
    check_same_thread: bool = True
    factory: object(c_default="nullptr") = ConnectionType
    cached_statements: int = 128
    uri: bool = False
    *
    autocommit: object(c_default="nullptr") = sqlite3.LEGACY_TRANSACTION_CONTROL
[end of parser declaration]*/
static int connection_init_impl(ConnectionObject *self, TalObject *database, double timeout, int detect_types,
                                TalObject *isolation_level, int check_same_thread, TalObject *,
                                int cached_statements, int uri, TalObject *autocommit) {
    const char *level = kIsolationLevels[0];
    if (isolation_level != nullptr && isolation_level_from_object(isolation_level, &level) < 0) {
        return -1;
    }
    int32_t mode = kLegacyTransactionControl;
    if (autocommit != nullptr && autocommit_from_object(autocommit, &mode) < 0) {
        return -1;
    }
    int timeout_ms;
    if (busy_timeout_ms(timeout, &timeout_ms) < 0) {
        return -1;
    }
    if (TalSys_Audit("sqlite3.connect", "O", database) < 0) {
        return -1;
    }
    TalObject *path = nullptr;
    if (!TalUnicode_FSConverter(database, &path)) {
        return -1;
    }
    SqliteState *state = sqlite_state_of_type(Tal_TYPE(self));
    if (state == nullptr) {
        Tal_DECREF(path);
        return -1;
    }
    if (self->initialized) {
        self->initialized = 0;
        Tal_TYPE(self)->tp_clear((TalObject *)self);
        if (connection_close(self) < 0) {
            Tal_DECREF(path);
            return -1;
        }
    }
    sqlite3 *db = nullptr;
    int rc;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | (uri ? SQLITE_OPEN_URI : 0);
    const char *path_text = TalBytes_AS_STRING(path);
    Tal_BEGIN_ALLOW_THREADS
    rc = sqlite3_open_v2(path_text, &db, flags, nullptr);
    if (rc == SQLITE_OK) {
        (void)sqlite3_busy_timeout(db, timeout_ms);
    }
    Tal_END_ALLOW_THREADS
    Tal_DECREF(path);
    if (db == nullptr && rc == SQLITE_NOMEM) {
        TalErr_NoMemory();
        return -1;
    }
    if (rc != SQLITE_OK) {
        sqlite_set_database_error(state, db);
        sqlite3_close(db);
        return -1;
    }
    TalObject *cache_factory = TalObject_CallFunction(state->lru_cache, "i", cached_statements);
    TalObject *cache = cache_factory != nullptr ? TalObject_CallOneArg(cache_factory, (TalObject *)self) : nullptr;
    Tal_XDECREF(cache_factory);
    TalObject *cursors = cache != nullptr ? TalList_New(0) : nullptr;
    TalObject *blobs = cursors != nullptr ? TalList_New(0) : nullptr;
    if (blobs == nullptr) {
        Tal_XDECREF(cache);
        Tal_XDECREF(cursors);
        sqlite3_close(db);
        return -1;
    }
    self->state = state;
    self->db = db;
    self->detect_types = detect_types;
    self->isolation_level = level;
    self->autocommit = mode;
    self->check_same_thread = check_same_thread;
    self->thread_ident = TalThread_get_thread_ident();
    Tal_XSETREF(self->statement_cache, cache);
    Tal_XSETREF(self->cursors, cursors);
    Tal_XSETREF(self->blobs, blobs);
    self->created_cursors = 0;
    Tal_XSETREF(self->row_factory, Tal_NewRef(Tal_None));
    Tal_XSETREF(self->text_factory, Tal_NewRef((TalObject *)&TalUnicode_Type));
    self->trace_context = self->progress_context = self->authorizer_context = nullptr;
    self->Warning = state->Warning;
    self->Error = state->Error;
    self->InterfaceError = state->InterfaceError;
    self->DatabaseError = state->DatabaseError;
    self->DataError = state->DataError;
    self->OperationalError = state->OperationalError;
    self->IntegrityError = state->IntegrityError;
    self->InternalError = state->InternalError;
    self->ProgrammingError = state->ProgrammingError;
    self->NotSupportedError = state->NotSupportedError;
    if (TalSys_Audit("sqlite3.connect/handle", "O", self) < 0) {
        return -1;
    }
    self->initialized = 1;
    if (self->autocommit == 0) {
        return sqlite_run_transaction_statement(self, "BEGIN", sizeof("BEGIN"));
    }
    return 0;
}

/*[parser declaration]
_sqlite3.Connection.close as connection_close_method
Close the database connection.

Any pending transaction is not committed implicitly.
[end of parser declaration]*/
static TalObject *connection_close_method_impl(ConnectionObject *self) {
    if (!sqlite_check_thread(self) || !check_initialized(self)) {
        return nullptr;
    }
    Tal_CLEAR(self->statement_cache);
    if (connection_close(self) < 0) {
        return nullptr;
    }
    return Tal_NewRef(Tal_None);
}

/*[parser declaration]
_sqlite3.Connection.commit as connection_commit
Commit any pending transaction to the database.

If there is no open transaction, this method is a no-op.
[end of parser declaration]*/
static TalObject *connection_commit_impl(ConnectionObject *self) {
    return commit(self) < 0 ? nullptr : Tal_NewRef(Tal_None);
}

/*[parser declaration]
_sqlite3.Connection.cursor as connection_cursor
    factory: object = NULL
Return a cursor for the connection.
[end of parser declaration]*/
static TalObject *connection_cursor_impl(ConnectionObject *self, TalObject *factory) {
    return make_cursor(self, factory);
}

/*[parser declaration]
_sqlite3.Connection.__enter__ as connection_enter
Called when the connection is used as a context manager.

Returns itself as a convenience to the caller.
[end of parser declaration]*/
static TalObject *connection_enter_impl(ConnectionObject *self) {
    if (!sqlite_check_connection(self)) {
        return nullptr;
    }
    return Tal_NewRef((TalObject *)self);
}

/*[parser declaration]
_sqlite3.Connection.executemany as connection_executemany
    sql: unicode
    parameters: object
    /
Repeatedly executes an SQL statement.
[end of parser declaration]*/
static TalObject *connection_executemany_impl(ConnectionObject *self, TalObject *sql, TalObject *parameters) {
    return run_shortcut(self, 1, sql, parameters);
}

/*[parser declaration]
_sqlite3.Connection.executescript as connection_executescript
    sql_script: object
    /
Executes multiple SQL statements at once.
[end of parser declaration]*/
static TalObject *connection_executescript_impl(ConnectionObject *self, TalObject *sql_script) {
    TalObject *cursor = make_cursor(self, nullptr);
    if (cursor == nullptr) {
        return nullptr;
    }
    TalObject *result = TalObject_CallMethodOneArg(cursor, self->state->str_executescript, sql_script);
    if (result == nullptr) {
        Tal_DECREF(cursor);
        return nullptr;
    }
    Tal_DECREF(result);
    return cursor;
}

/*[parser declaration]
_sqlite3.Connection.execute as connection_execute
    sql: unicode
    parameters: object = NULL
    /
Executes an SQL statement.
[end of parser declaration]*/
static TalObject *connection_execute_impl(ConnectionObject *self, TalObject *sql, TalObject *parameters) {
    return run_shortcut(self, 0, sql, parameters);
}

/*[parser declaration]
_sqlite3.Connection.__exit__ as connection_exit
    type: object
    value: object
    traceback: object
    /
Called when the connection is used as a context manager.

If there was any exception, a rollback takes place; otherwise we commit.
[end of parser declaration]*/
static TalObject *connection_exit_impl(ConnectionObject *self, TalObject *type, TalObject *value,
                                       TalObject *traceback) {
    if (type == Tal_None && value == Tal_None && traceback == Tal_None) {
        if (commit(self) < 0) {
            TalObject *commit_error = TalErr_GetRaisedException();
            if (rollback(self) < 0) {
                _TalErr_ChainExceptions1(commit_error);
            } else {
                TalErr_SetRaisedException(commit_error);
            }
            return nullptr;
        }
    } else if (rollback(self) < 0) {
        return nullptr;
    }
    return Tal_NewRef(Tal_False);
}

/*[parser declaration]
_sqlite3.Connection.interrupt as connection_interrupt
Abort any pending database operation.
[end of parser declaration]*/
static TalObject *connection_interrupt_impl(ConnectionObject *self) {
    if (!sqlite_check_connection(self)) {
        return nullptr;
    }
    sqlite3_interrupt(self->db);
    return Tal_NewRef(Tal_None);
}

/*[parser declaration]
_sqlite3.Connection.rollback as connection_rollback
Roll back to the start of any pending transaction.

If there is no open transaction, this method is a no-op.
[end of parser declaration]*/
static TalObject *connection_rollback_impl(ConnectionObject *self) {
    return rollback(self) < 0 ? nullptr : Tal_NewRef(Tal_None);
}

/* connection(sql): the statement cache's miss path. */
static TalObject *connection_call(TalObject *op, TalObject *args, TalObject *kwargs) {
    ConnectionObject *self = as_connection(op);
    if (!guard(self)) {
        return nullptr;
    }
    if (!_TalArg_NoKeywords("sqlite3.Connection", kwargs)) {
        return nullptr;
    }
    TalObject *sql = nullptr;
    if (!TalArg_ParseTuple(args, "U", &sql)) {
        return nullptr;
    }
    return (TalObject *)sqlite_prepare_statement(self, sql);
}

static TalObject *connection_get_isolation_level(TalObject *op, void *) {
    ConnectionObject *self = as_connection(op);
    if (!sqlite_check_connection(self)) {
        return nullptr;
    }
    if (self->isolation_level == nullptr) {
        return Tal_NewRef(Tal_None);
    }
    return TalUnicode_FromString(self->isolation_level);
}

static int connection_set_isolation_level(TalObject *op, TalObject *value, void *) {
    ConnectionObject *self = as_connection(op);
    if (value == nullptr) {
        TalErr_SetString(TalExc_AttributeError, "cannot delete attribute");
        return -1;
    }
    if (value == Tal_None) {
        self->isolation_level = nullptr;
        return commit(self);
    }
    const char *level;
    if (isolation_level_from_object(value, &level) < 0) {
        return -1;
    }
    self->isolation_level = level;
    return 0;
}

static TalObject *connection_get_total_changes(TalObject *op, void *) {
    ConnectionObject *self = as_connection(op);
    if (!sqlite_check_connection(self)) {
        return nullptr;
    }
    return TalLong_FromLong(sqlite3_total_changes(self->db));
}

static TalObject *connection_get_in_transaction(TalObject *op, void *) {
    ConnectionObject *self = as_connection(op);
    if (!sqlite_check_connection(self)) {
        return nullptr;
    }
    return TalBool_FromLong(!sqlite3_get_autocommit(self->db));
}

static TalObject *connection_get_autocommit(TalObject *op, void *) {
    ConnectionObject *self = as_connection(op);
    if (!guard(self)) {
        return nullptr;
    }
    if (self->autocommit == 1) {
        return Tal_NewRef(Tal_True);
    }
    if (self->autocommit == 0) {
        return Tal_NewRef(Tal_False);
    }
    return TalLong_FromLong(kLegacyTransactionControl);
}

static int connection_set_autocommit(TalObject *op, TalObject *value, void *) {
    ConnectionObject *self = as_connection(op);
    if (value == nullptr) {
        TalErr_SetString(TalExc_AttributeError, "cannot delete attribute");
        return -1;
    }
    if (!guard(self)) {
        return -1;
    }
    int32_t mode;
    if (autocommit_from_object(value, &mode) < 0) {
        return -1;
    }
    self->autocommit = mode;
    if (mode == 1 && !sqlite3_get_autocommit(self->db)) {
        return sqlite_run_transaction_statement(self, "COMMIT", sizeof("COMMIT"));
    }
    if (mode == 0 && sqlite3_get_autocommit(self->db)) {
        return sqlite_run_transaction_statement(self, "BEGIN", sizeof("BEGIN"));
    }
    return 0;
}

static TalObject *connection_get_text_signature(TalObject *, void *) { return TalUnicode_FromString("(sql, /)"); }

// clang-format off
static TalMethodDef connection_methods[] = {
    CONNECTION_CLOSE_METHOD_METHODDEF
    CONNECTION_COMMIT_METHODDEF
    CONNECTION_CURSOR_METHODDEF
    CONNECTION_ENTER_METHODDEF
    CONNECTION_EXECUTEMANY_METHODDEF
    CONNECTION_EXECUTESCRIPT_METHODDEF
    CONNECTION_EXECUTE_METHODDEF
    CONNECTION_EXIT_METHODDEF
    CONNECTION_INTERRUPT_METHODDEF
    CONNECTION_ROLLBACK_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

/* The connection's own methods followed by those of the other units, joined
   once before the type is made. */
static TalMethodDef connection_all_methods[64];

static int join_method_tables() {
    const TalMethodDef *tables[] = {connection_methods, sqlite_function_methods, sqlite_control_methods};
    size_t n = 0;
    for (const TalMethodDef *table : tables) {
        for (const TalMethodDef *m = table; m->ml_name != nullptr; m++) {
            if (n + 1 >= sizeof(connection_all_methods) / sizeof(connection_all_methods[0])) {
                TalErr_SetString(TalExc_SystemError, "too many Connection methods");
                return -1;
            }
            connection_all_methods[n++] = *m;
        }
    }
    connection_all_methods[n] = TalMethodDef{nullptr, nullptr, 0, nullptr};
    return 0;
}
#define CONNECTION_EXCEPTION_MEMBER(name) \
    { #name, _Tal_T_OBJECT, offsetof(ConnectionObject, name), Tal_READONLY, nullptr }

static TalMemberDef connection_members[] = {
    CONNECTION_EXCEPTION_MEMBER(Warning),
    CONNECTION_EXCEPTION_MEMBER(Error),
    CONNECTION_EXCEPTION_MEMBER(InterfaceError),
    CONNECTION_EXCEPTION_MEMBER(DatabaseError),
    CONNECTION_EXCEPTION_MEMBER(DataError),
    CONNECTION_EXCEPTION_MEMBER(OperationalError),
    CONNECTION_EXCEPTION_MEMBER(IntegrityError),
    CONNECTION_EXCEPTION_MEMBER(InternalError),
    CONNECTION_EXCEPTION_MEMBER(ProgrammingError),
    CONNECTION_EXCEPTION_MEMBER(NotSupportedError),
    {"row_factory", _Tal_T_OBJECT, offsetof(ConnectionObject, row_factory), 0, nullptr},
    {"text_factory", _Tal_T_OBJECT, offsetof(ConnectionObject, text_factory), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

#undef CONNECTION_EXCEPTION_MEMBER

static TalGetSetDef connection_getset[] = {
    {"isolation_level", connection_get_isolation_level, connection_set_isolation_level, nullptr, nullptr},
    {"total_changes", connection_get_total_changes, nullptr, nullptr, nullptr},
    {"in_transaction", connection_get_in_transaction, nullptr, nullptr, nullptr},
    {"autocommit", connection_get_autocommit, connection_set_autocommit, nullptr, nullptr},
    {"__text_signature__", connection_get_text_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

static TalType_Slot connection_slots[] = {
    {Tal_tp_finalize, (void *)connection_finalize},
    {Tal_tp_dealloc, (void *)connection_dealloc},
    {Tal_tp_doc, (void *)"SQLite database connection object."},
    {Tal_tp_methods, connection_all_methods},
    {Tal_tp_members, connection_members},
    {Tal_tp_getset, connection_getset},
    {Tal_tp_init, (void *)connection_init},
    {Tal_tp_call, (void *)connection_call},
    {Tal_tp_traverse, (void *)connection_traverse},
    {Tal_tp_clear, (void *)connection_clear},
    {0, nullptr},
};

static TalType_Spec connection_spec = {
    "sqlite3.Connection",
    sizeof(ConnectionObject),
    0,
    Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_BASETYPE | Tal_TPFLAGS_IMMUTABLETYPE,
    connection_slots,
};

int sqlite_connection_setup_types(TalObject *module, SqliteState *state) {
    if (join_method_tables() < 0) {
        return -1;
    }
    state->ConnectionType = (TalTypeObject *)TalType_FromModuleAndSpec(module, &connection_spec, nullptr);
    return state->ConnectionType == nullptr ? -1 : 0;
}
