/* sqlite3.Connection: hooks and control. The authorizer, progress and
   trace hooks (each a callback context owned by the connection), run-time
   limits, boolean configuration options, online backup into another
   connection, serialization to bytes and back, incremental blob access
   and the SQL text dump. Long library calls (backup steps, serialization,
   opening a blob) run with the runtime lock released. */
#include "sqlite_internal.h"

#include <climits>
#include <cmath>
#include <cstring>

namespace {

int guards(ConnectionObject *self) { return sqlite_check_thread(self) && sqlite_check_connection(self); }

/* What a hook call needs, held for its length: the hook may replace or
   remove itself, or close the connection, and so free its context. */
struct HookCall {
    TalObject *callable;
    TalObject *module;
    SqliteCallbackContext held;

    explicit HookCall(void *context) {
        auto *cb = static_cast<SqliteCallbackContext *>(context);
        callable = Tal_NewRef(cb->callable);
        module = Tal_XNewRef(cb->module);
        held = {callable, module, cb->state};
    }
    ~HookCall() {
        Tal_DECREF(callable);
        Tal_XDECREF(module);
    }
    HookCall(const HookCall &) = delete;
    HookCall &operator=(const HookCall &) = delete;
    void report() { sqlite_print_or_clear_callback_error(&held); }
};

int authorize(void *context, int action, const char *arg1, const char *arg2, const char *database,
              const char *trigger) {
    HookCall call(context);
    TalObject *result = TalObject_CallFunction(call.callable, "issss", action, arg1, arg2, database, trigger);
    if (result == nullptr) {
        call.report();
        return SQLITE_DENY;
    }
    int answer = SQLITE_DENY;
    if (TalLong_Check(result)) {
        answer = TalLong_AsInt(result);
        if (answer == -1 && TalErr_Occurred()) {
            call.report();
            answer = SQLITE_DENY;
        }
    }
    Tal_DECREF(result);
    return answer;
}

int call_authorizer(void *context, int action, const char *arg1, const char *arg2, const char *database,
                    const char *trigger) {
    TalGILState_STATE gil = TalGILState_Ensure();
    int answer = authorize(context, action, arg1, arg2, database, trigger);
    TalGILState_Release(gil);
    return answer;
}

int progress(void *context) {
    HookCall call(context);
    TalObject *result = TalObject_CallNoArgs(call.callable);
    int answer = -1;
    if (result != nullptr) {
        answer = TalObject_IsTrue(result);
        Tal_DECREF(result);
    }
    if (answer < 0) {
        call.report();
        answer = -1;
    }
    return answer;
}

int call_progress_handler(void *context) {
    TalGILState_STATE gil = TalGILState_Ensure();
    int answer = progress(context);
    TalGILState_Release(gil);
    return answer;
}

void trace(void *context, sqlite3_stmt *stmt, const char *sql) {
    HookCall call(context);
    TalObject *text = nullptr;
    char *expanded = sqlite3_expanded_sql(stmt);
    if (expanded != nullptr) {
        text = TalUnicode_FromString(expanded);
        sqlite3_free(expanded);
    } else if (sqlite3_errcode(sqlite3_db_handle(stmt)) == SQLITE_NOMEM) {
        // Left pending: the query core raises it when the statement ends.
        TalErr_NoMemory();
        return;
    } else {
        TalErr_SetString(call.held.state->DataError, "Expanded SQL string exceeds the maximum string length");
        call.report();
        text = TalUnicode_FromString(sql);
    }
    if (text != nullptr) {
        TalObject *result = TalObject_CallOneArg(call.callable, text);
        Tal_XDECREF(result);
        Tal_DECREF(text);
    }
    if (TalErr_Occurred()) {
        call.report();
    }
}

int call_trace_callback(unsigned event, void *context, void *statement, void *sql) {
    if (event != SQLITE_TRACE_STMT) {
        return 0;
    }
    TalGILState_STATE gil = TalGILState_Ensure();
    trace(context, static_cast<sqlite3_stmt *>(statement), static_cast<const char *>(sql));
    TalGILState_Release(gil);
    return 0;
}

/* Replaces a hook's context, dropping the old one (the lock is held). */
void replace_context(SqliteCallbackContext **field, SqliteCallbackContext *fresh) {
    SqliteCallbackContext *old = *field;
    *field = fresh;
    sqlite_free_callback_context(old);
}

int check_config_op(int op) {
    if (op < SQLITE_DBCONFIG_ENABLE_FKEY || op > SQLITE_DBCONFIG_TRUSTED_SCHEMA) {
        TalErr_Format(TalExc_ValueError, "unknown config 'op': %d", op);
        return -1;
    }
    return 0;
}

/* The pause between busy backup steps, in milliseconds: NaN is refused and
   values beyond an int are clamped. */
int sleep_ms(double sleep, int *out) {
    if (std::isnan(sleep)) {
        TalErr_SetString(TalExc_ValueError, "sleep must not be NaN");
        return -1;
    }
    double ms = sleep * 1000.0;
    *out = ms >= (double)INT_MAX ? INT_MAX : ms <= (double)INT_MIN ? INT_MIN : (int)ms;
    return 0;
}

}  // namespace

/*[parser declaration]
module _sqlite3
class _sqlite3.Connection "ConnectionObject *" ""
[end of parser declaration]*/

#include "clinic/control.cpp.h"

/*[parser declaration]
_sqlite3.Connection.set_authorizer as connection_set_authorizer
    cls: defining_class
    authorizer_callback: object
    / [from 3.15]
Set authorizer callback.
[end of parser declaration]*/
static TalObject *connection_set_authorizer_impl(ConnectionObject *self, TalTypeObject *cls, TalObject *callable) {
    if (!guards(self)) {
        return nullptr;
    }
    SqliteCallbackContext *cb = nullptr;
    int rc;
    if (callable == Tal_None) {
        rc = sqlite3_set_authorizer(self->db, nullptr, nullptr);
    } else {
        cb = sqlite_make_callback_context(cls, callable);
        if (cb == nullptr) {
            return nullptr;
        }
        rc = sqlite3_set_authorizer(self->db, call_authorizer, cb);
    }
    replace_context(&self->authorizer_context, cb);
    if (rc != SQLITE_OK) {
        TalErr_SetString(self->OperationalError, "Error setting authorizer callback");
        replace_context(&self->authorizer_context, nullptr);
        return nullptr;
    }
    Tal_RETURN_NONE;
}

/*[parser declaration]
_sqlite3.Connection.set_progress_handler as connection_set_progress_handler
    cls: defining_class
    progress_handler: object
    / [from 3.15]
    n: int
Set progress handler callback.

If 'progress_handler' is None or 'n' is 0, the progress handler is disabled.
[end of parser declaration]*/
static TalObject *connection_set_progress_handler_impl(ConnectionObject *self, TalTypeObject *cls,
                                                       TalObject *callable, int n) {
    if (!guards(self)) {
        return nullptr;
    }
    if (callable == Tal_None) {
        sqlite3_progress_handler(self->db, 0, nullptr, nullptr);
        replace_context(&self->progress_context, nullptr);
    } else {
        SqliteCallbackContext *cb = sqlite_make_callback_context(cls, callable);
        if (cb == nullptr) {
            return nullptr;
        }
        sqlite3_progress_handler(self->db, n, call_progress_handler, cb);
        replace_context(&self->progress_context, cb);
    }
    Tal_RETURN_NONE;
}

/*[parser declaration]
_sqlite3.Connection.set_trace_callback as connection_set_trace_callback
    cls: defining_class
    trace_callback: object
    / [from 3.15]
Set a trace callback called for each SQL statement (passed as unicode).
[end of parser declaration]*/
static TalObject *connection_set_trace_callback_impl(ConnectionObject *self, TalTypeObject *cls,
                                                     TalObject *callable) {
    if (!guards(self)) {
        return nullptr;
    }
    if (callable == Tal_None) {
        sqlite3_trace_v2(self->db, SQLITE_TRACE_STMT, nullptr, nullptr);
        replace_context(&self->trace_context, nullptr);
    } else {
        SqliteCallbackContext *cb = sqlite_make_callback_context(cls, callable);
        if (cb == nullptr) {
            return nullptr;
        }
        sqlite3_trace_v2(self->db, SQLITE_TRACE_STMT, call_trace_callback, cb);
        replace_context(&self->trace_context, cb);
    }
    Tal_RETURN_NONE;
}

/*[parser declaration]
_sqlite3.Connection.getlimit as connection_getlimit
    category: int
    /
Get connection run-time limits.
[end of parser declaration]*/
static TalObject *connection_getlimit_impl(ConnectionObject *self, int category) {
    if (!guards(self)) {
        return nullptr;
    }
    int value = sqlite3_limit(self->db, category, -1);
    if (value < 0) {
        TalErr_SetString(self->ProgrammingError, "'category' is out of bounds");
        return nullptr;
    }
    return TalLong_FromLong(value);
}

/*[parser declaration]
_sqlite3.Connection.setlimit as connection_setlimit
    category: int
    limit: int
    /
Set connection run-time limits.

Attempts to increase a limit above its hard upper bound are silently truncated
to the hard upper bound. Regardless of whether or not the limit was changed,
the prior value of the limit is returned.
[end of parser declaration]*/
static TalObject *connection_setlimit_impl(ConnectionObject *self, int category, int limit) {
    if (!guards(self)) {
        return nullptr;
    }
    int previous = sqlite3_limit(self->db, category, limit);
    if (previous < 0) {
        TalErr_SetString(self->ProgrammingError, "'category' is out of bounds");
        return nullptr;
    }
    return TalLong_FromLong(previous);
}

/*[parser declaration]
_sqlite3.Connection.getconfig as connection_getconfig -> bool
    op: int
    /
Query a boolean connection configuration option.
[end of parser declaration]*/
static int connection_getconfig_impl(ConnectionObject *self, int op) {
    if (!guards(self) || check_config_op(op) < 0) {
        return -1;
    }
    int actual = 0;
    if (sqlite3_db_config(self->db, op, -1, &actual) != SQLITE_OK) {
        sqlite_set_database_error(self->state, self->db);
        return -1;
    }
    return actual != 0;
}

/*[parser declaration]
_sqlite3.Connection.setconfig as connection_setconfig
    op: int
    enable: bool = True
    /
Set a boolean connection configuration option.
[end of parser declaration]*/
static TalObject *connection_setconfig_impl(ConnectionObject *self, int op, int enable) {
    if (!guards(self) || check_config_op(op) < 0) {
        return nullptr;
    }
    int actual = 0;
    if (sqlite3_db_config(self->db, op, enable, &actual) != SQLITE_OK) {
        sqlite_set_database_error(self->state, self->db);
        return nullptr;
    }
    if ((actual != 0) != (enable != 0)) {
        TalErr_SetString(self->OperationalError, "Unable to set config");
        return nullptr;
    }
    Tal_RETURN_NONE;
}

/*[parser declaration]
_sqlite3.Connection.backup as connection_backup
    target: object
    *
    pages: int = -1
    progress: object = None
    name: str = "main"
    sleep: double = 0.25
Makes a backup of the database.
[end of parser declaration]*/
static TalObject *connection_backup_impl(ConnectionObject *self, TalObject *target, int pages, TalObject *progress,
                                         const char *name, double sleep) {
    SqliteState *state = self->state;
    if (!TalObject_TypeCheck(target, state->ConnectionType)) {
        _TalArg_BadArgument("backup", "argument 'target'", state->ConnectionType->tp_name, target);
        return nullptr;
    }
    int ms;
    if (sleep_ms(sleep, &ms) < 0 || !guards(self)) {
        return nullptr;
    }
    auto *dest = reinterpret_cast<ConnectionObject *>(target);
    if (!sqlite_check_connection(dest)) {
        return nullptr;
    }
    if (dest == self) {
        TalErr_SetString(TalExc_ValueError, "target cannot be the same connection instance");
        return nullptr;
    }
    if (progress != Tal_None && !TalCallable_Check(progress)) {
        TalErr_SetString(TalExc_TypeError, "progress argument must be a callable");
        return nullptr;
    }
    if (pages == 0) {
        pages = -1;
    }
    sqlite3 *dest_db = dest->db;
    sqlite3_backup *backup;
    Tal_BEGIN_ALLOW_THREADS
    backup = sqlite3_backup_init(dest_db, "main", self->db, name);
    Tal_END_ALLOW_THREADS
    if (backup == nullptr) {
        sqlite_set_database_error(dest->state, dest_db);
        return nullptr;
    }
    int rc;
    bool failed = false;
    do {
        Tal_BEGIN_ALLOW_THREADS
        rc = sqlite3_backup_step(backup, pages);
        Tal_END_ALLOW_THREADS
        if (progress != Tal_None) {
            TalObject *result = TalObject_CallFunction(progress, "iii", rc, sqlite3_backup_remaining(backup),
                                                       sqlite3_backup_pagecount(backup));
            if (result == nullptr) {
                failed = true;
                break;
            }
            Tal_DECREF(result);
        }
        if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
            Tal_BEGIN_ALLOW_THREADS
            sqlite3_sleep(ms);
            Tal_END_ALLOW_THREADS
        }
    } while (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED);
    Tal_BEGIN_ALLOW_THREADS
    rc = sqlite3_backup_finish(backup);
    Tal_END_ALLOW_THREADS
    if (failed) {
        return nullptr;
    }
    if (rc != SQLITE_OK) {
        sqlite_set_database_error(dest->state, dest_db);
        return nullptr;
    }
    Tal_RETURN_NONE;
}

/*[parser declaration]
_sqlite3.Connection.serialize as connection_serialize
    *
    name: str = "main"
Serialize a database into a byte string.

For an ordinary on-disk database file, the serialization is just a copy of the
disk file. For an in-memory database or a "temp" database, the serialization is
the same sequence of bytes which would be written to disk if that database
were backed up to disk.
[end of parser declaration]*/
static TalObject *connection_serialize_impl(ConnectionObject *self, const char *name) {
    if (!guards(self)) {
        return nullptr;
    }
    sqlite3_int64 size = 0;
    unsigned char *data;
    Tal_BEGIN_ALLOW_THREADS
    data = sqlite3_serialize(self->db, name, &size, SQLITE_SERIALIZE_NOCOPY);
    Tal_END_ALLOW_THREADS
    if (data != nullptr) {
        return TalBytes_FromStringAndSize(reinterpret_cast<const char *>(data), (Tal_ssize_t)size);
    }
    Tal_BEGIN_ALLOW_THREADS
    data = sqlite3_serialize(self->db, name, &size, 0);
    Tal_END_ALLOW_THREADS
    if (data == nullptr) {
        TalErr_Format(self->OperationalError, "unable to serialize '%s'", name);
        return nullptr;
    }
    TalObject *bytes = TalBytes_FromStringAndSize(reinterpret_cast<const char *>(data), (Tal_ssize_t)size);
    sqlite3_free(data);
    return bytes;
}

/*[parser declaration]
_sqlite3.Connection.deserialize as connection_deserialize
    data: Tal_buffer(accept={str, buffer})
    /
    *
    name: str = "main"
Load a serialized database.

The deserialize interface causes the database connection to disconnect from the
target database, and then reopen it as an in-memory database based on the given
serialized data.

The deserialize interface will fail with SQLITE_BUSY if the database is
currently in a read transaction or is involved in a backup operation.
[end of parser declaration]*/
static TalObject *connection_deserialize_impl(ConnectionObject *self, Tal_buffer *data, const char *name) {
    if (!guards(self)) {
        return nullptr;
    }
    sqlite3_int64 size = (sqlite3_int64)data->len;
    // At least one byte: the library gives no memory for a request of 0,
    // and an empty image stands for an empty database.
    auto *memory = static_cast<unsigned char *>(sqlite3_malloc64(size > 0 ? (sqlite3_uint64)size : 1));
    if (memory == nullptr) {
        TalErr_NoMemory();
        return nullptr;
    }
    int rc;
    Tal_BEGIN_ALLOW_THREADS
    if (size > 0) {
        std::memcpy(memory, data->buf, (size_t)size);
    }
    rc = sqlite3_deserialize(self->db, name, memory, size, size,
                             SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE);
    Tal_END_ALLOW_THREADS
    if (rc != SQLITE_OK) {
        sqlite_set_database_error(self->state, self->db);
        return nullptr;
    }
    Tal_RETURN_NONE;
}

/*[parser declaration]
_sqlite3.Connection.blobopen as connection_blobopen
    table: str
    column: str
    rowid: object
    /
    *
    readonly: bool = False
    name: str = "main"
Open and return a BLOB object.
[end of parser declaration]*/
static TalObject *connection_blobopen_impl(ConnectionObject *self, const char *table, const char *col,
                                           TalObject *row, int readonly, const char *name) {
    if (!TalLong_Check(row)) {
        TalErr_SetString(TalExc_TypeError, "expected 'int'");
        return nullptr;
    }
    sqlite3_int64 rowid;
    if (sqlite_int64_from_object(row, &rowid) < 0 || !guards(self)) {
        return nullptr;
    }
    sqlite3_blob *handle = nullptr;
    int rc;
    Tal_BEGIN_ALLOW_THREADS
    rc = sqlite3_blob_open(self->db, name, table, col, rowid, readonly ? 0 : 1, &handle);
    Tal_END_ALLOW_THREADS
    if (rc == SQLITE_MISUSE) {
        sqlite_set_error_from_code(self->state, rc);
        return nullptr;
    }
    if (rc != SQLITE_OK) {
        sqlite_set_database_error(self->state, self->db);
        return nullptr;
    }
    BlobObject *blob = TalObject_GC_New(BlobObject, self->state->BlobType);
    if (blob == nullptr) {
        Tal_BEGIN_ALLOW_THREADS
        sqlite3_blob_close(handle);
        Tal_END_ALLOW_THREADS
        return nullptr;
    }
    blob->connection = reinterpret_cast<ConnectionObject *>(Tal_NewRef(reinterpret_cast<TalObject *>(self)));
    blob->handle = handle;
    blob->offset = 0;
    blob->weakreflist = nullptr;
    TalObject_GC_Track(blob);
    TalObject *ref = TalWeakref_NewRef(reinterpret_cast<TalObject *>(blob), nullptr);
    if (ref == nullptr || TalList_Append(self->blobs, ref) < 0) {
        Tal_XDECREF(ref);
        Tal_DECREF(blob);
        return nullptr;
    }
    Tal_DECREF(ref);
    return reinterpret_cast<TalObject *>(blob);
}

/*[parser declaration]
_sqlite3.Connection.iterdump as connection_iterdump
    *
    filter: object = None
Returns iterator to the dump of the database in an SQL text format.
[end of parser declaration]*/
static TalObject *connection_iterdump_impl(ConnectionObject *self, TalObject *filter) {
    if (!sqlite_check_connection(self)) {
        return nullptr;
    }
    TalObject *iterdump = TalImport_ImportModuleAttrString("sqlite3.dump", "_iterdump");
    if (iterdump == nullptr) {
        if (!TalErr_Occurred()) {
            TalErr_SetString(self->OperationalError, "Failed to obtain _iterdump() reference");
        }
        return nullptr;
    }
    TalObject *names = Tal_BuildValue("(s)", "filter");
    if (names == nullptr) {
        Tal_DECREF(iterdump);
        return nullptr;
    }
    TalObject *args[] = {reinterpret_cast<TalObject *>(self), filter};
    TalObject *result = TalObject_Vectorcall(iterdump, args, 1, names);
    Tal_DECREF(names);
    Tal_DECREF(iterdump);
    return result;
}

// clang-format off
TalMethodDef sqlite_control_methods[] = {
    CONNECTION_SET_AUTHORIZER_METHODDEF
    CONNECTION_SET_PROGRESS_HANDLER_METHODDEF
    CONNECTION_SET_TRACE_CALLBACK_METHODDEF
    CONNECTION_GETLIMIT_METHODDEF
    CONNECTION_SETLIMIT_METHODDEF
    CONNECTION_GETCONFIG_METHODDEF
    CONNECTION_SETCONFIG_METHODDEF
    CONNECTION_BACKUP_METHODDEF
    CONNECTION_SERIALIZE_METHODDEF
    CONNECTION_DESERIALIZE_METHODDEF
    CONNECTION_BLOBOPEN_METHODDEF
    CONNECTION_ITERDUMP_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on
