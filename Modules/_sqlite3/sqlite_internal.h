/* _sqlite3 internals shared by the units of Modules/_sqlite3/: the module
   state, the object records of the connection, cursor, statement and row
   types, and the routines one unit offers the others (error raising,
   adaptation, statement preparation, the query core).

   Built into _sqlite3.so by Modules/cmake/_sqlite3.cmake against the
   system SQLite library. */
#ifndef TALVO_SQLITE_INTERNAL_H
#define TALVO_SQLITE_INTERNAL_H

#include "Tal.h"

#include <sqlite3.h>

#include <cstdint>

/* Per-interpreter module state; object fields are strong references. */
struct SqliteState {
    TalObject *DataError;
    TalObject *DatabaseError;
    TalObject *Error;
    TalObject *IntegrityError;
    TalObject *InterfaceError;
    TalObject *InternalError;
    TalObject *NotSupportedError;
    TalObject *OperationalError;
    TalObject *ProgrammingError;
    TalObject *Warning;

    TalObject *converters;
    TalObject *lru_cache;
    TalObject *adapters;
    int32_t base_type_adapted;
    int32_t callback_tracebacks;

    TalTypeObject *BlobType;
    TalTypeObject *ConnectionType;
    /* row_new checks its first argument against this before treating it as a CursorObject. */
    TalTypeObject *CursorType;
    TalTypeObject *PrepareProtocolType;
    /* Set by sqlite_row_setup_types. row_new and row_richcompare read it through the state, so it
       must be filled before any row is made. */
    TalTypeObject *RowType;
    /* Set by sqlite_statement_setup_types; sqlite_prepare_statement allocates from it and doesn't
       test it for null. */
    TalTypeObject *StatementType;

    TalObject *str___adapt__;
    TalObject *str___conform__;
    TalObject *str_executescript;
    TalObject *str_finalize;
    TalObject *str_inverse;
    TalObject *str_step;
    TalObject *str_upper;
    TalObject *str_value;
};

/* A user callback installed on a connection, with the module that owns it. */
struct SqliteCallbackContext {
    TalObject *callable;
    TalObject *module;
    SqliteState *state;
};

struct ConnectionObject {
    TalObject_HEAD
    sqlite3 *db;
    /* Lets code holding only a connection reach the module's types and error routines, as
       sqlite_prepare_statement does. */
    SqliteState *state;
    int32_t detect_types;
    const char *isolation_level;
    int32_t autocommit;
    int32_t check_same_thread;
    int32_t initialized;
    uint64_t thread_ident;
    TalObject *statement_cache;
    TalObject *cursors;
    TalObject *blobs;
    int32_t created_cursors;
    TalObject *row_factory;
    TalObject *text_factory;
    SqliteCallbackContext *trace_context;
    SqliteCallbackContext *progress_context;
    SqliteCallbackContext *authorizer_context;
    /* Borrowed from the module state. */
    TalObject *Warning;
    TalObject *Error;
    TalObject *InterfaceError;
    TalObject *DatabaseError;
    /* Raised by sqlite_prepare_statement when the SQL text is longer than the connection's limit. */
    TalObject *DataError;
    TalObject *OperationalError;
    TalObject *IntegrityError;
    TalObject *InternalError;
    /* Raised by sqlite_prepare_statement for an embedded null character or for a second statement
       after the first. */
    TalObject *ProgrammingError;
    TalObject *NotSupportedError;
};

/* Owns its handle, which statement_dealloc finalizes. The handle may be null, since SQLite
   compiles text of only blanks or comments to no statement. */
struct StatementObject {
    TalObject_HEAD
    sqlite3_stmt *handle;
    /* 1 when the first keyword is insert, update, delete or replace, otherwise 0; fixed when the
       statement is prepared. */
    int32_t is_dml;
};

struct CursorObject {
    TalObject_HEAD
    ConnectionObject *connection;
    /* Null or None when there are no columns to describe, otherwise a tuple with one tuple per
       column, the name at position 0. Rows share this object rather than copy it, so it must not
       be altered in place. */
    TalObject *description;
    TalObject *row_cast_map;
    uint32_t arraysize;
    TalObject *lastrowid;
    int64_t rowcount;
    TalObject *row_factory;
    StatementObject *statement;
    int32_t closed;
    int32_t in_use;
    int32_t initialized;
    TalObject *weakreflist;
};

/* Position i in description names position i in values. Name lookup relies on this: it finds i in
   one tuple and fetches it from the other. */
struct RowObject {
    TalObject_HEAD
    TalObject *values;
    /* None or a tuple of tuples; row_new never leaves it null. */
    TalObject *description;
};

struct BlobObject {
    TalObject_HEAD
    ConnectionObject *connection;
    sqlite3_blob *handle;
    int32_t offset;
    TalObject *weakreflist;
};

/* The two parse flags are separate bits, so they can be combined: 1 | 2 is 3. */
constexpr int kParseDecltypes = 1;
constexpr int kParseColnames = 2;
constexpr int kLegacyTransactionControl = -1;

extern TalModuleDef sqlite_module;

/* module.cpp */
SqliteState *sqlite_state_of_module(TalObject *module);
/* Can return nullptr. The callers in row.cpp pass that on without raising anything themselves, so
   an exception has to be set by then. */
SqliteState *sqlite_state_of_type(TalTypeObject *type);
TalObject *sqlite_adapt_object(SqliteState *state, TalObject *obj, TalObject *proto, TalObject *alt);
/* Call it straight after the failing SQLite call: SQLite keeps only the latest error of a
   connection, and another call on db may replace it. */
void sqlite_set_database_error(SqliteState *state, sqlite3 *db);
void sqlite_set_error_from_code(SqliteState *state, int code);
const char *sqlite_error_code_name(int code);
int sqlite_int64_from_object(TalObject *obj, sqlite3_int64 *out);

/* connection.cpp */
int sqlite_connection_setup_types(TalObject *module, SqliteState *state);
int sqlite_check_thread(ConnectionObject *self);
int sqlite_check_connection(ConnectionObject *self);
int sqlite_run_transaction_statement(ConnectionObject *self, const char *sql, int length);

/* cursor.cpp */
int sqlite_cursor_setup_types(TalObject *module, SqliteState *state);
TalObject *sqlite_run_query(CursorObject *self, int multiple, TalObject *sql, TalObject *parameters);

/* statement.cpp */
int sqlite_statement_setup_types(TalObject *module, SqliteState *state);
/* Returns a new reference, or nullptr with an exception set. The connection must be open, as db is
   used without a null test. */
StatementObject *sqlite_prepare_statement(ConnectionObject *connection, TalObject *sql);

/* row.cpp */
int sqlite_row_setup_types(TalObject *module, SqliteState *state);

/* functions.cpp */
extern TalMethodDef sqlite_function_methods[];
SqliteCallbackContext *sqlite_make_callback_context(TalTypeObject *cls, TalObject *callable);
void sqlite_free_callback_context(SqliteCallbackContext *cb);
/* Takes void * so that it has the signature SQLite uses for destructor callbacks. */
void sqlite_destroy_callback_context(void *context);
void sqlite_print_or_clear_callback_error(SqliteCallbackContext *cb);

/* control.cpp */
extern TalMethodDef sqlite_control_methods[];

/* blob.cpp */
int sqlite_blob_setup_types(TalObject *module, SqliteState *state);
void sqlite_close_blob_handles(ConnectionObject *connection);

#endif
