/* sqlite3.Cursor: runs SQL on a connection and reads its result rows.

   run_query is the core of execute and executemany: it takes the
   statement from the connection's cache (or prepares a private one when
   the cached one is still delivering rows to another cursor), issues the
   implicit BEGIN of the legacy transaction mode, binds each parameter set
   (a sequence for '?' placeholders, a mapping for named ones, each value
   adapted first) and steps it. Rows are decoded one step ahead: the cursor
   holds its statement only while rows are pending. Converters apply by
   declared type or by a "[name]" in the column name when the connection's
   detect_types asks for it. The in_use flag refuses re-entry from an
   adapter, converter or SQL function running inside the cursor. */
#include "sqlite_internal.h"

#include <climits>
#include <cstring>

namespace {

CursorObject *as_cursor(TalObject *op) { return reinterpret_cast<CursorObject *>(op); }

SqliteState *cursor_state(CursorObject *self) { return self->connection->state; }

int check_cursor(CursorObject *self) {
    if (!self->initialized) {
        SqliteState *state = sqlite_state_of_type(Tal_TYPE(self));
        if (state != nullptr) {
            TalErr_SetString(state->ProgrammingError, "Base Cursor.__init__ not called.");
        }
        return 0;
    }
    if (self->closed) {
        TalErr_SetString(cursor_state(self)->ProgrammingError, "Cannot operate on a closed cursor.");
        return 0;
    }
    if (!sqlite_check_thread(self->connection) || !sqlite_check_connection(self->connection)) {
        return 0;
    }
    if (self->in_use) {
        TalErr_SetString(self->connection->ProgrammingError, "Recursive use of cursors not allowed.");
        return 0;
    }
    return 1;
}

void reset_statement(StatementObject *statement) {
    if (statement != nullptr && statement->handle != nullptr) {
        sqlite3_stmt *handle = statement->handle;
        Tal_BEGIN_ALLOW_THREADS
        sqlite3_reset(handle);
        Tal_END_ALLOW_THREADS
    }
}

void drop_statement(CursorObject *self) {
    if (self->statement != nullptr) {
        reset_statement(self->statement);
        Tal_CLEAR(self->statement);
    }
}

/* ---- binding ------------------------------------------------------------- */

/* 0 or an SQLite result code on success paths; 1 when a conversion failed
   with an exception set. */
int bind_value(SqliteState *state, sqlite3_stmt *handle, int pos, TalObject *value) {
    if (value == Tal_None) {
        return sqlite3_bind_null(handle, pos);
    }
    if (TalLong_Check(value)) {
        sqlite3_int64 number;
        if (sqlite_int64_from_object(value, &number) < 0) {
            return 1;
        }
        return sqlite3_bind_int64(handle, pos, number);
    }
    if (TalFloat_Check(value)) {
        double number = TalFloat_AsDouble(value);
        if (number == -1.0 && TalErr_Occurred()) {
            return 1;
        }
        return sqlite3_bind_double(handle, pos, number);
    }
    if (TalUnicode_Check(value)) {
        Tal_ssize_t size;
        const char *text = TalUnicode_AsUTF8AndSize(value, &size);
        if (text == nullptr) {
            return 1;
        }
        if (size > INT_MAX) {
            TalErr_SetString(TalExc_OverflowError, "string longer than INT_MAX bytes");
            return 1;
        }
        return sqlite3_bind_text(handle, pos, text, (int)size, SQLITE_TRANSIENT);
    }
    if (TalObject_CheckBuffer(value)) {
        Tal_buffer view;
        if (TalObject_GetBuffer(value, &view, TalBUF_SIMPLE) < 0) {
            return 1;
        }
        int rc;
        if (view.len > INT_MAX) {
            TalErr_SetString(TalExc_OverflowError, "BLOB longer than INT_MAX bytes");
            rc = 1;
        } else {
            rc = sqlite3_bind_blob(handle, pos, view.buf, (int)view.len, SQLITE_TRANSIENT);
        }
        TalBuffer_Release(&view);
        return rc;
    }
    TalErr_Format(state->ProgrammingError, "Error binding parameter %d: type '%s' is not supported", pos,
                  Tal_TYPE(value)->tp_name);
    return 1;
}

/* Adapts and binds one value; -1 with an exception set on failure. */
int bind_one(SqliteState *state, sqlite3_stmt *handle, int pos, TalObject *value) {
    TalObject *adapted;
    TalTypeObject *type = Tal_TYPE(value);
    bool base =
        type == &TalLong_Type || type == &TalFloat_Type || type == &TalUnicode_Type || type == &TalByteArray_Type;
    if (!state->base_type_adapted && base) {
        adapted = Tal_NewRef(value);
    } else {
        adapted = sqlite_adapt_object(state, value, (TalObject *)state->PrepareProtocolType, value);
        if (adapted == nullptr) {
            return -1;
        }
    }
    int rc = bind_value(state, handle, pos, adapted);
    Tal_DECREF(adapted);
    if (rc == SQLITE_OK) {
        return 0;
    }
    TalObject *pending = TalErr_GetRaisedException();
    sqlite_set_database_error(state, sqlite3_db_handle(handle));
    if (pending != nullptr) {
        if (TalErr_Occurred()) {
            _TalErr_ChainExceptions1(pending);
        } else {
            TalErr_SetRaisedException(pending);
        }
    }
    return -1;
}

int bind_sequence(SqliteState *state, sqlite3_stmt *handle, int count, TalObject *parameters) {
    Tal_ssize_t n;
    if (TalTuple_CheckExact(parameters)) {
        n = TalTuple_GET_SIZE(parameters);
    } else if (TalList_CheckExact(parameters)) {
        n = TalList_GET_SIZE(parameters);
    } else {
        n = TalSequence_Size(parameters);
        if (n == -1) {
            return -1;
        }
    }
    if (n != count) {
        TalErr_Format(state->ProgrammingError,
                      "Incorrect number of bindings supplied. The current statement uses %d, and there are %zd "
                      "supplied.",
                      count, n);
        return -1;
    }
    for (int i = 0; i < n; i++) {
        const char *name = sqlite3_bind_parameter_name(handle, i + 1);
        if (name != nullptr && name[0] != '?') {
            TalErr_Format(state->ProgrammingError,
                          "Binding %d ('%s') is a named parameter, but you supplied a sequence which requires "
                          "nameless (qmark) placeholders.",
                          i + 1, name);
            return -1;
        }
        TalObject *value;
        if (TalTuple_CheckExact(parameters)) {
            value = Tal_NewRef(TalTuple_GET_ITEM(parameters, i));
        } else if (TalList_CheckExact(parameters)) {
            value = Tal_XNewRef(TalList_GetItem(parameters, i));
        } else {
            value = TalSequence_GetItem(parameters, i);
        }
        if (value == nullptr) {
            return -1;
        }
        int rc = bind_one(state, handle, i + 1, value);
        Tal_DECREF(value);
        if (rc < 0) {
            return -1;
        }
    }
    return 0;
}

int bind_mapping(SqliteState *state, sqlite3_stmt *handle, int count, TalObject *parameters) {
    for (int i = 1; i <= count; i++) {
        const char *name;
        Tal_BEGIN_ALLOW_THREADS
        name = sqlite3_bind_parameter_name(handle, i);
        Tal_END_ALLOW_THREADS
        if (name == nullptr) {
            TalErr_Format(state->ProgrammingError,
                          "Binding %d has no name, but you supplied a dictionary (which has only names).", i);
            return -1;
        }
        const char *key = name + 1;
        TalObject *value = nullptr;
        int found = TalMapping_GetOptionalItemString(parameters, key, &value);
        if (found < 0) {
            return -1;
        }
        if (found == 0) {
            TalErr_Format(state->ProgrammingError, "You did not supply a value for binding parameter :%s.", key);
            return -1;
        }
        int rc = bind_one(state, handle, i, value);
        Tal_DECREF(value);
        if (rc < 0) {
            return -1;
        }
    }
    return 0;
}

int bind_parameters(SqliteState *state, StatementObject *statement, TalObject *parameters) {
    sqlite3_stmt *handle = statement->handle;
    int count;
    Tal_BEGIN_ALLOW_THREADS
    count = sqlite3_bind_parameter_count(handle);
    Tal_END_ALLOW_THREADS
    if (TalTuple_CheckExact(parameters) || TalList_CheckExact(parameters)) {
        return bind_sequence(state, handle, count, parameters);
    }
    if (TalDict_Check(parameters)) {
        return bind_mapping(state, handle, count, parameters);
    }
    if (TalSequence_Check(parameters)) {
        return bind_sequence(state, handle, count, parameters);
    }
    TalErr_SetString(state->ProgrammingError, "parameters are of unsupported type");
    return -1;
}

/* ---- result columns ------------------------------------------------------ */

/* The converter registered under a type name (upper-cased), or nullptr
   with or without an exception. */
TalObject *lookup_converter(SqliteState *state, const char *name, Tal_ssize_t length) {
    TalObject *text = TalUnicode_FromStringAndSize(name, length);
    if (text == nullptr) {
        return nullptr;
    }
    TalObject *upper = TalObject_CallMethodNoArgs(text, state->str_upper);
    Tal_DECREF(text);
    if (upper == nullptr) {
        return nullptr;
    }
    TalObject *converter = nullptr;
    (void)TalDict_GetItemRef(state->converters, upper, &converter);
    Tal_DECREF(upper);
    return converter;
}

int build_row_cast_map(CursorObject *self) {
    SqliteState *state = cursor_state(self);
    int detect = self->connection->detect_types;
    sqlite3_stmt *handle = self->statement->handle;
    Tal_XSETREF(self->row_cast_map, TalList_New(0));
    if (self->row_cast_map == nullptr) {
        return -1;
    }
    for (int i = 0; i < sqlite3_column_count(handle); i++) {
        TalObject *converter = nullptr;
        if (detect & kParseColnames) {
            const char *name = sqlite3_column_name(handle, i);
            if (name == nullptr) {
                TalErr_NoMemory();
                return -1;
            }
            const char *start = nullptr;
            for (const char *p = name; *p != '\0'; p++) {
                if (*p == '[') {
                    start = p + 1;
                } else if (*p == ']' && start != nullptr) {
                    converter = lookup_converter(state, start, p - start);
                    if (converter == nullptr && TalErr_Occurred()) {
                        return -1;
                    }
                    break;
                }
            }
        }
        if (converter == nullptr && (detect & kParseDecltypes)) {
            const char *decltype_text = sqlite3_column_decltype(handle, i);
            if (decltype_text != nullptr) {
                const char *end = decltype_text;
                while (*end != '\0' && *end != ' ' && *end != '(') {
                    end++;
                }
                converter = lookup_converter(state, decltype_text, end - decltype_text);
                if (converter == nullptr && TalErr_Occurred()) {
                    return -1;
                }
            }
        }
        int rc = TalList_Append(self->row_cast_map, converter != nullptr ? converter : Tal_None);
        Tal_XDECREF(converter);
        if (rc < 0) {
            return -1;
        }
    }
    return 0;
}

TalObject *column_name(CursorObject *self, const char *name) {
    if (name == nullptr) {
        return TalErr_NoMemory();
    }
    Tal_ssize_t length = (Tal_ssize_t)std::strlen(name);
    if (self->connection->detect_types & kParseColnames) {
        const char *bracket = std::strchr(name, '[');
        if (bracket != nullptr) {
            length = bracket - name;
            if (length > 0 && name[length - 1] == ' ') {
                length--;
            }
        }
    }
    return TalUnicode_DecodeUTF8(name, length, nullptr);
}

TalObject *build_description(CursorObject *self, int columns) {
    TalObject *description = TalTuple_New(columns);
    if (description == nullptr) {
        return nullptr;
    }
    for (int i = 0; i < columns; i++) {
        TalObject *name = column_name(self, sqlite3_column_name(self->statement->handle, i));
        TalObject *entry = name != nullptr
                               ? TalTuple_Pack(7, name, Tal_None, Tal_None, Tal_None, Tal_None, Tal_None, Tal_None)
                               : nullptr;
        Tal_XDECREF(name);
        if (entry == nullptr) {
            Tal_DECREF(description);
            return nullptr;
        }
        TalTuple_SET_ITEM(description, i, entry);
    }
    return description;
}

/* The OperationalError for text that is not valid UTF-8. */
void raise_undecodable_text(CursorObject *self, int column, const char *text) {
    const char *name = sqlite3_column_name(self->statement->handle, column);
    if (name == nullptr) {
        TalErr_NoMemory();
        return;
    }
    char buffer[200];
    snprintf(buffer, sizeof buffer, "Could not decode to UTF-8 column '%s' with text '%s'", name, text);
    TalObject *message = TalUnicode_DecodeASCII(buffer, (Tal_ssize_t)std::strlen(buffer), "replace");
    if (message == nullptr) {
        TalErr_Clear();
        TalErr_SetString(self->connection->OperationalError, "Could not decode to UTF-8");
        return;
    }
    TalErr_SetObject(self->connection->OperationalError, message);
    Tal_DECREF(message);
}

TalObject *decode_text(CursorObject *self, sqlite3_stmt *handle, int column) {
    sqlite3 *db = self->connection->db;
    const char *text = (const char *)sqlite3_column_text(handle, column);
    if (text == nullptr && sqlite3_errcode(db) == SQLITE_NOMEM) {
        return TalErr_NoMemory();
    }
    int nbytes = sqlite3_column_bytes(handle, column);
    TalObject *factory = self->connection->text_factory;
    if (factory == nullptr) {
        TalErr_SetString(self->connection->InterfaceError, "text_factory is not set");
        return nullptr;
    }
    if (factory == (TalObject *)&TalUnicode_Type) {
        TalObject *value = TalUnicode_FromStringAndSize(text, nbytes);
        if (value == nullptr && TalErr_ExceptionMatches(TalExc_UnicodeDecodeError)) {
            TalErr_Clear();
            raise_undecodable_text(self, column, text);
        }
        return value;
    }
    if (factory == (TalObject *)&TalBytes_Type) {
        return TalBytes_FromStringAndSize(text, nbytes);
    }
    if (factory == (TalObject *)&TalByteArray_Type) {
        return TalByteArray_FromStringAndSize(text, nbytes);
    }
    return TalObject_CallFunction(factory, "y#", text, (Tal_ssize_t)nbytes);
}

TalObject *decode_blob(CursorObject *self, sqlite3_stmt *handle, int column) {
    const void *blob = sqlite3_column_blob(handle, column);
    if (blob == nullptr) {
        if (sqlite3_errcode(self->connection->db) == SQLITE_NOMEM) {
            return TalErr_NoMemory();
        }
        return TalBytes_FromStringAndSize(nullptr, 0);
    }
    return TalBytes_FromStringAndSize((const char *)blob, sqlite3_column_bytes(handle, column));
}

/* A row of plain values (what SQLite itself returns) can never be part of
   a reference cycle; leaving it to the collector only makes every
   collection walk the rows of large results. */
void untrack_if_atomic(TalObject *row) {
    for (Tal_ssize_t i = 0; i < TalTuple_GET_SIZE(row); i++) {
        TalObject *value = TalTuple_GET_ITEM(row, i);
        if (value != Tal_None && !TalLong_CheckExact(value) && !TalFloat_CheckExact(value) &&
            !TalUnicode_CheckExact(value) && !TalBytes_CheckExact(value)) {
            return;
        }
    }
    TalObject_GC_UnTrack(row);
}

TalObject *decode_row(CursorObject *self) {
    sqlite3_stmt *handle = self->statement->handle;
    int n;
    Tal_BEGIN_ALLOW_THREADS
    n = sqlite3_data_count(handle);
    Tal_END_ALLOW_THREADS
    TalObject *row = TalTuple_New(n);
    if (row == nullptr) {
        return nullptr;
    }
    ConnectionObject *connection = self->connection;
    for (int i = 0; i < n; i++) {
        TalObject *converter = nullptr;
        if (connection->detect_types != 0 && self->row_cast_map != nullptr &&
            i < TalList_GET_SIZE(self->row_cast_map)) {
            converter = TalList_GET_ITEM(self->row_cast_map, i);
            if (converter == Tal_None) {
                converter = nullptr;
            }
        }
        TalObject *value;
        if (converter != nullptr) {
            const void *blob = sqlite3_column_blob(handle, i);
            if (blob == nullptr) {
                value = sqlite3_errcode(connection->db) == SQLITE_NOMEM ? TalErr_NoMemory() : Tal_NewRef(Tal_None);
            } else {
                TalObject *bytes = TalBytes_FromStringAndSize((const char *)blob, sqlite3_column_bytes(handle, i));
                Tal_INCREF(converter);  // the call may replace the cast map
                value = bytes != nullptr ? TalObject_CallOneArg(converter, bytes) : nullptr;
                Tal_DECREF(converter);
                Tal_XDECREF(bytes);
            }
        } else {
            int type;
            Tal_BEGIN_ALLOW_THREADS
            type = sqlite3_column_type(handle, i);
            Tal_END_ALLOW_THREADS
            switch (type) {
            case SQLITE_NULL:
                value = Tal_NewRef(Tal_None);
                break;
            case SQLITE_INTEGER:
                value = TalLong_FromLongLong(sqlite3_column_int64(handle, i));
                break;
            case SQLITE_FLOAT:
                value = TalFloat_FromDouble(sqlite3_column_double(handle, i));
                break;
            case SQLITE_TEXT:
                value = decode_text(self, handle, i);
                break;
            default:
                value = decode_blob(self, handle, i);
                break;
            }
        }
        if (value == nullptr) {
            Tal_DECREF(row);
            return nullptr;
        }
        TalTuple_SET_ITEM(row, i, value);
        // A converter or text factory may have closed the connection.
        if (!sqlite_check_connection(connection)) {
            Tal_DECREF(row);
            return nullptr;
        }
    }
    if (TalErr_Occurred()) {
        Tal_DECREF(row);
        return nullptr;
    }
    untrack_if_atomic(row);
    return row;
}

/* Runs the implicit BEGIN of the legacy mode before a DML statement. */
int begin_implicitly(CursorObject *self) {
    ConnectionObject *connection = self->connection;
    if (connection->autocommit != kLegacyTransactionControl || connection->isolation_level == nullptr ||
        !self->statement->is_dml || !sqlite3_get_autocommit(connection->db)) {
        return 0;
    }
    char sql[16];
    snprintf(sql, sizeof sql, "BEGIN %s", connection->isolation_level);
    return sqlite_run_transaction_statement(connection, sql, -1);
}

/* After an exception raised inside a callback during a step: printed when
   callback tracebacks are on, else dropped. */
/* A function, hook or collation run by a step may close the connection;
   the step's caller then stops with the closed-database error (or with the
   exception a callback left pending). */
bool connection_closed_by_callback(ConnectionObject *connection) {
    if (connection->db != nullptr) {
        return false;
    }
    if (!TalErr_Occurred()) {
        (void)sqlite_check_connection(connection);
    }
    return true;
}

void report_callback_error(SqliteState *state) {
    if (!TalErr_Occurred()) {
        return;
    }
    if (state->callback_tracebacks) {
        TalErr_Print();
    } else {
        TalErr_Clear();
    }
}

int step_parameter_set(CursorObject *self, TalObject *parameters) {
    SqliteState *state = cursor_state(self);
    ConnectionObject *connection = self->connection;
    StatementObject *statement = self->statement;
    if (statement->handle == nullptr) {
        return 0;
    }
    if (bind_parameters(state, statement, parameters) < 0 || TalErr_Occurred()) {
        return -1;
    }
    // An adapter may have closed the connection.
    if (!sqlite_check_connection(connection)) {
        return -1;
    }
    sqlite3_stmt *handle = statement->handle;
    int rc;
    Tal_BEGIN_ALLOW_THREADS
    rc = sqlite3_step(handle);
    Tal_END_ALLOW_THREADS
    if (connection_closed_by_callback(connection)) {
        return -1;
    }
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        report_callback_error(state);
        sqlite_set_database_error(state, connection->db);
        return -1;
    }
    if (connection->detect_types != 0 && build_row_cast_map(self) < 0) {
        Tal_CLEAR(self->row_cast_map);
        _TalErr_FormatFromCause(connection->OperationalError, "Error while building row_cast_map");
        return -1;
    }
    int columns;
    Tal_BEGIN_ALLOW_THREADS
    columns = sqlite3_column_count(handle);
    Tal_END_ALLOW_THREADS
    if (self->description == Tal_None && columns > 0) {
        TalObject *description = build_description(self, columns);
        if (description == nullptr) {
            return -1;
        }
        Tal_SETREF(self->description, description);
    }
    if (rc == SQLITE_DONE) {
        if (statement->is_dml) {
            self->rowcount += sqlite3_changes(connection->db);
        }
        reset_statement(statement);
    }
    return 0;
}

int cursor_clear(TalObject *op) {
    CursorObject *self = as_cursor(op);
    Tal_CLEAR(self->connection);
    Tal_CLEAR(self->description);
    Tal_CLEAR(self->row_cast_map);
    Tal_CLEAR(self->lastrowid);
    Tal_CLEAR(self->row_factory);
    drop_statement(self);
    return 0;
}

int cursor_traverse(TalObject *op, visitproc visit, void *arg) {
    CursorObject *self = as_cursor(op);
    Tal_VISIT(Tal_TYPE(op));
    Tal_VISIT(self->connection);
    Tal_VISIT(self->description);
    Tal_VISIT(self->row_cast_map);
    Tal_VISIT(self->lastrowid);
    Tal_VISIT(self->row_factory);
    Tal_VISIT(self->statement);
    return 0;
}

void cursor_dealloc(TalObject *op) {
    CursorObject *self = as_cursor(op);
    TalTypeObject *type = Tal_TYPE(op);
    TalObject_GC_UnTrack(op);
    if (self->weakreflist != nullptr) {
        TalObject_ClearWeakRefs(op);
    }
    (void)cursor_clear(op);
    type->tp_free(op);
    Tal_DECREF(type);
}

TalObject *next_row(TalObject *op) {
    CursorObject *self = as_cursor(op);
    if (!check_cursor(self)) {
        return nullptr;
    }
    if (self->statement == nullptr) {
        return nullptr;
    }
    StatementObject *statement = self->statement;
    Tal_INCREF(statement);  // a converter may drop the cursor's reference
    self->in_use = 1;
    TalObject *row = decode_row(self);
    self->in_use = 0;
    if (row == nullptr) {
        Tal_DECREF(statement);
        return nullptr;
    }
    sqlite3_stmt *handle = statement->handle;
    int rc;
    Tal_BEGIN_ALLOW_THREADS
    rc = sqlite3_step(handle);
    Tal_END_ALLOW_THREADS
    if (connection_closed_by_callback(self->connection)) {
        drop_statement(self);
        Tal_DECREF(statement);
        Tal_DECREF(row);
        return nullptr;
    }
    if (rc == SQLITE_DONE) {
        if (statement->is_dml) {
            self->rowcount = sqlite3_changes(self->connection->db);
        }
        drop_statement(self);
    } else if (rc != SQLITE_ROW) {
        sqlite_set_database_error(cursor_state(self), self->connection->db);
        drop_statement(self);
        Tal_DECREF(statement);
        Tal_DECREF(row);
        return nullptr;
    }
    Tal_DECREF(statement);
    if (self->row_factory != nullptr && self->row_factory != Tal_None) {
        TalObject *factory = Tal_NewRef(self->row_factory);
        TalObject *args[] = {op, row};
        TalObject *made = TalObject_Vectorcall(factory, args, 2, nullptr);
        Tal_DECREF(factory);
        Tal_DECREF(row);
        return made;
    }
    return row;
}

}  // namespace

TalObject *sqlite_run_query(CursorObject *self, int multiple, TalObject *sql, TalObject *parameters) {
    if (!check_cursor(self)) {
        return nullptr;
    }
    ConnectionObject *connection = self->connection;
    SqliteState *state = connection->state;
    self->in_use = 1;
    TalObject *list = nullptr;
    TalObject *iterator = nullptr;
    if (multiple) {
        iterator = TalIter_Check(parameters) ? Tal_NewRef(parameters) : TalObject_GetIter(parameters);
    } else {
        TalObject *one = parameters != nullptr ? Tal_NewRef(parameters) : TalTuple_New(0);
        list = one != nullptr ? TalList_New(1) : nullptr;
        if (list != nullptr) {
            TalList_SET_ITEM(list, 0, one);
            iterator = TalObject_GetIter(list);
        } else {
            Tal_XDECREF(one);
        }
    }
    if (iterator != nullptr) {
        Tal_SETREF(self->description, Tal_NewRef(Tal_None));
        reset_statement(self->statement);
        TalObject *cached = TalObject_CallOneArg(connection->statement_cache, sql);
        Tal_XSETREF(self->statement, reinterpret_cast<StatementObject *>(cached));
    }
    if (self->statement != nullptr && iterator != nullptr && !TalErr_Occurred()) {
        sqlite3_stmt *handle = self->statement->handle;
        if (multiple && handle != nullptr && sqlite3_stmt_readonly(handle)) {
            TalErr_SetString(state->ProgrammingError, "executemany() can only execute DML statements.");
        } else {
            if (handle != nullptr && sqlite3_stmt_busy(handle)) {
                StatementObject *fresh = sqlite_prepare_statement(connection, sql);
                Tal_XSETREF(self->statement, fresh);
            }
            if (self->statement != nullptr) {
                reset_statement(self->statement);
                self->rowcount = self->statement->is_dml ? 0 : -1;
                if (begin_implicitly(self) == 0) {
                    TalObject *set;
                    while ((set = TalIter_Next(iterator)) != nullptr) {
                        int rc = step_parameter_set(self, set);
                        Tal_DECREF(set);
                        if (rc < 0) {
                            break;
                        }
                    }
                    if (!multiple && !TalErr_Occurred()) {
                        sqlite3_int64 rowid;
                        Tal_BEGIN_ALLOW_THREADS
                        rowid = sqlite3_last_insert_rowid(connection->db);
                        Tal_END_ALLOW_THREADS
                        Tal_XSETREF(self->lastrowid, TalLong_FromLongLong(rowid));
                    }
                }
            }
        }
    }
    Tal_XDECREF(iterator);
    Tal_XDECREF(list);
    self->in_use = 0;
    if (TalErr_Occurred()) {
        drop_statement(self);
        self->rowcount = -1;
        return nullptr;
    }
    if (self->statement != nullptr &&
        (self->statement->handle == nullptr || !sqlite3_stmt_busy(self->statement->handle))) {
        Tal_CLEAR(self->statement);
    }
    return Tal_NewRef((TalObject *)self);
}

/*[parser declaration]
module _sqlite3
class _sqlite3.Cursor "CursorObject *" "clinic_cursor_type(self)"
[end of parser declaration]*/

static TalTypeObject *clinic_cursor_type(TalObject *self) {
    SqliteState *state = sqlite_state_of_type(Tal_TYPE(self));
    return state != nullptr ? state->CursorType : Tal_TYPE(self);
}

#include "clinic/cursor.cpp.h"

/*[parser declaration]
_sqlite3.Cursor.__init__ as cursor_init
    connection: object
    /
[end of parser declaration]*/
static int cursor_init_impl(CursorObject *self, TalObject *connection) {
    SqliteState *state = sqlite_state_of_type(Tal_TYPE(self));
    if (state == nullptr) {
        return -1;
    }
    if (!TalObject_TypeCheck(connection, state->ConnectionType)) {
        _TalArg_BadArgument("Cursor", "argument 1", state->ConnectionType->tp_name, connection);
        return -1;
    }
    if (self->in_use) {
        TalErr_SetString(state->ProgrammingError, "Recursive use of cursors not allowed.");
        return -1;
    }
    Tal_XSETREF(self->connection, reinterpret_cast<ConnectionObject *>(Tal_NewRef(connection)));
    Tal_CLEAR(self->statement);
    Tal_CLEAR(self->row_cast_map);
    Tal_XSETREF(self->description, Tal_NewRef(Tal_None));
    Tal_XSETREF(self->lastrowid, Tal_NewRef(Tal_None));
    self->arraysize = 1;
    self->closed = 0;
    self->rowcount = -1;
    Tal_XSETREF(self->row_factory, Tal_NewRef(Tal_None));
    if (!sqlite_check_thread(self->connection)) {
        return -1;
    }
    TalObject *ref = TalWeakref_NewRef((TalObject *)self, nullptr);
    if (ref == nullptr) {
        return -1;
    }
    int rc = TalList_Append(self->connection->cursors, ref);
    Tal_DECREF(ref);
    if (rc < 0) {
        return -1;
    }
    self->initialized = 1;
    return 0;
}

/*[parser declaration]
_sqlite3.Cursor.execute as cursor_execute
    sql: unicode
    parameters: object(c_default="nullptr") = ()
    /
Executes an SQL statement.
[end of parser declaration]*/
static TalObject *cursor_execute_impl(CursorObject *self, TalObject *sql, TalObject *parameters) {
    TalObject *result = sqlite_run_query(self, 0, sql, parameters);
    if (result == nullptr) {
        return nullptr;
    }
    Tal_DECREF(result);
    return Tal_NewRef((TalObject *)self);
}

/*[parser declaration]
_sqlite3.Cursor.executemany as cursor_executemany
    sql: unicode
    seq_of_parameters: object
    /
Repeatedly executes an SQL statement.
[end of parser declaration]*/
static TalObject *cursor_executemany_impl(CursorObject *self, TalObject *sql, TalObject *seq_of_parameters) {
    TalObject *result = sqlite_run_query(self, 1, sql, seq_of_parameters);
    if (result == nullptr) {
        return nullptr;
    }
    Tal_DECREF(result);
    return Tal_NewRef((TalObject *)self);
}

/*[parser declaration]
_sqlite3.Cursor.executescript as cursor_executescript
    sql_script: str
    /
Executes multiple SQL statements at once.
[end of parser declaration]*/
static TalObject *cursor_executescript_impl(CursorObject *self, const char *sql_script) {
    if (!check_cursor(self)) {
        return nullptr;
    }
    ConnectionObject *connection = self->connection;
    SqliteState *state = connection->state;
    sqlite3 *db = connection->db;
    size_t remaining = std::strlen(sql_script);
    if (remaining > (size_t)(unsigned)sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH, -1)) {
        TalErr_SetString(connection->DataError, "query string is too large");
        return nullptr;
    }
    if (connection->autocommit == kLegacyTransactionControl && !sqlite3_get_autocommit(db)) {
        int rc;
        Tal_BEGIN_ALLOW_THREADS
        rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        Tal_END_ALLOW_THREADS
        if (rc != SQLITE_OK) {
            sqlite_set_database_error(state, db);
            return nullptr;
        }
    }
    const char *text = sql_script;
    for (;;) {
        sqlite3_stmt *stmt = nullptr;
        const char *tail = nullptr;
        int rc;
        Tal_BEGIN_ALLOW_THREADS
        rc = sqlite3_prepare_v2(db, text, (int)remaining + 1, &stmt, &tail);
        if (rc == SQLITE_OK) {
            do {
                rc = sqlite3_step(stmt);
            } while (rc == SQLITE_ROW);
            rc = sqlite3_finalize(stmt);
        }
        Tal_END_ALLOW_THREADS
        if (rc != SQLITE_OK) {
            sqlite_set_database_error(state, db);
            return nullptr;
        }
        if (*tail == '\0') {
            return Tal_NewRef((TalObject *)self);
        }
        remaining -= (size_t)(tail - text);
        text = tail;
    }
}

/*[parser declaration]
_sqlite3.Cursor.fetchone as cursor_fetchone
Fetches one row from the resultset.
[end of parser declaration]*/
static TalObject *cursor_fetchone_impl(CursorObject *self) {
    TalObject *row = next_row((TalObject *)self);
    if (row == nullptr && !TalErr_Occurred()) {
        return Tal_NewRef(Tal_None);
    }
    return row;
}

/*[parser declaration]
_sqlite3.Cursor.fetchmany as cursor_fetchmany
    size: uint32(c_default="((CursorObject *)self)->arraysize") = 1
Fetches several rows from the resultset.

  size
    The default value is set by the Cursor.arraysize attribute.
[end of parser declaration]*/
static TalObject *cursor_fetchmany_impl(CursorObject *self, uint32_t size) {
    TalObject *list = TalList_New(0);
    if (list == nullptr || size == 0) {
        return list;
    }
    uint32_t taken = 0;
    TalObject *row;
    while ((row = next_row((TalObject *)self)) != nullptr) {
        int rc = TalList_Append(list, row);
        Tal_DECREF(row);
        if (rc < 0 || ++taken >= size) {
            break;
        }
    }
    if (TalErr_Occurred()) {
        Tal_DECREF(list);
        return nullptr;
    }
    return list;
}

/*[parser declaration]
_sqlite3.Cursor.fetchall as cursor_fetchall
Fetches all rows from the resultset.
[end of parser declaration]*/
static TalObject *cursor_fetchall_impl(CursorObject *self) {
    TalObject *list = TalList_New(0);
    if (list == nullptr) {
        return nullptr;
    }
    TalObject *row;
    while ((row = next_row((TalObject *)self)) != nullptr) {
        int rc = TalList_Append(list, row);
        Tal_DECREF(row);
        if (rc < 0) {
            break;
        }
    }
    if (TalErr_Occurred()) {
        Tal_DECREF(list);
        return nullptr;
    }
    return list;
}

/*[parser declaration]
_sqlite3.Cursor.setinputsizes as cursor_setinputsizes
    sizes: object
    /
Required by DB-API. Does nothing in sqlite3.
[end of parser declaration]*/
static TalObject *cursor_setinputsizes_impl(CursorObject *, TalObject *) { return Tal_NewRef(Tal_None); }

/*[parser declaration]
_sqlite3.Cursor.setoutputsize as cursor_setoutputsize
    size: object
    column: object = None
    /
Required by DB-API. Does nothing in sqlite3.
[end of parser declaration]*/
static TalObject *cursor_setoutputsize_impl(CursorObject *, TalObject *, TalObject *) {
    return Tal_NewRef(Tal_None);
}

/*[parser declaration]
_sqlite3.Cursor.close as cursor_close
Closes the cursor.
[end of parser declaration]*/
static TalObject *cursor_close_impl(CursorObject *self) {
    if (self->in_use) {
        TalErr_SetString(self->connection->ProgrammingError, "Recursive use of cursors not allowed.");
        return nullptr;
    }
    if (self->connection == nullptr) {
        SqliteState *state = sqlite_state_of_type(Tal_TYPE(self));
        if (state != nullptr) {
            TalErr_SetString(state->ProgrammingError, "Base Cursor.__init__ not called.");
        }
        return nullptr;
    }
    if (!sqlite_check_thread(self->connection) || !sqlite_check_connection(self->connection)) {
        return nullptr;
    }
    drop_statement(self);
    self->closed = 1;
    return Tal_NewRef(Tal_None);
}

static TalObject *cursor_get_arraysize(TalObject *op, void *) {
    return TalLong_FromUnsignedLong(as_cursor(op)->arraysize);
}

static int cursor_set_arraysize(TalObject *op, TalObject *value, void *) {
    if (value == nullptr) {
        TalErr_SetString(TalExc_AttributeError, "cannot delete attribute");
        return -1;
    }
    uint32_t size;
    if (!_TalLong_UInt32_Converter(value, &size)) {
        return -1;
    }
    as_cursor(op)->arraysize = size;
    return 0;
}

// clang-format off
static TalMethodDef cursor_methods[] = {
    CURSOR_CLOSE_METHODDEF
    CURSOR_EXECUTEMANY_METHODDEF
    CURSOR_EXECUTESCRIPT_METHODDEF
    CURSOR_EXECUTE_METHODDEF
    CURSOR_FETCHALL_METHODDEF
    CURSOR_FETCHMANY_METHODDEF
    CURSOR_FETCHONE_METHODDEF
    CURSOR_SETINPUTSIZES_METHODDEF
    CURSOR_SETOUTPUTSIZE_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

static TalMemberDef cursor_members[] = {
    {"connection", _Tal_T_OBJECT, offsetof(CursorObject, connection), Tal_READONLY, nullptr},
    {"description", _Tal_T_OBJECT, offsetof(CursorObject, description), Tal_READONLY, nullptr},
    {"lastrowid", _Tal_T_OBJECT, offsetof(CursorObject, lastrowid), Tal_READONLY, nullptr},
    {"rowcount", Tal_T_LONGLONG, offsetof(CursorObject, rowcount), Tal_READONLY, nullptr},
    {"row_factory", _Tal_T_OBJECT, offsetof(CursorObject, row_factory), 0, nullptr},
    {"__weaklistoffset__", Tal_T_TALSSIZET, offsetof(CursorObject, weakreflist), Tal_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

static TalGetSetDef cursor_getset[] = {
    {"arraysize", cursor_get_arraysize, cursor_set_arraysize, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

static TalType_Slot cursor_slots[] = {
    {Tal_tp_dealloc, (void *)cursor_dealloc},
    {Tal_tp_doc, (void *)"SQLite database cursor class."},
    {Tal_tp_iter, (void *)TalObject_SelfIter},
    {Tal_tp_iternext, (void *)next_row},
    {Tal_tp_methods, cursor_methods},
    {Tal_tp_members, cursor_members},
    {Tal_tp_getset, cursor_getset},
    {Tal_tp_init, (void *)cursor_init},
    {Tal_tp_traverse, (void *)cursor_traverse},
    {Tal_tp_clear, (void *)cursor_clear},
    {0, nullptr},
};

static TalType_Spec cursor_spec = {
    "sqlite3.Cursor",
    sizeof(CursorObject),
    0,
    Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_BASETYPE | Tal_TPFLAGS_IMMUTABLETYPE,
    cursor_slots,
};

int sqlite_cursor_setup_types(TalObject *module, SqliteState *state) {
    state->CursorType = (TalTypeObject *)TalType_FromModuleAndSpec(module, &cursor_spec, nullptr);
    return state->CursorType == nullptr ? -1 : 0;
}
