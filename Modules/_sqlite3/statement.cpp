/* sqlite3.Statement: one prepared SQLite statement.

   prepare_statement compiles exactly one statement (a tail of blanks and
   comments is allowed) and records whether it changes data, which decides
   the cursor's rowcount and the implicit BEGIN of the legacy transaction
   mode. Statements are never made from Talvo code; connections cache them
   by SQL text and finalize them when the last reference goes. */
#include "sqlite_internal.h"

#include <cstring>

namespace {

/* The first significant character at or after sql, or nullptr at the end:
   blanks, '--' line comments and C comments are skipped. */
const char *skip_sql_blanks(const char *sql) {
    const char *p = sql;
    for (;;) {
        switch (*p) {
        case '\0':
            return nullptr;
        case ' ':
        case '\t':
        case '\n':
        case '\f':
        case '\r':
            p++;
            break;
        case '-':
            // A single '-' is an ordinary character and ends the skipping.
            if (p[1] != '-') {
                return p;
            }
            p = std::strchr(p + 2, '\n');
            // A line comment may run to the end of the text without a newline; nothing significant
            // follows then.
            if (p == nullptr) {
                return nullptr;
            }
            p++;
            break;
        case '/': {
            if (p[1] != '*') {
                return p;
            }
            const char *end = std::strstr(p + 2, "*/");
            if (end == nullptr) {
                return nullptr;
            }
            p = end + 2;
            break;
        }
        default:
            return p;
        }
    }
}

// Compares only as many characters as the keyword has, ignoring case, so "INSERT INTO t" matches
// "insert". Text shorter than the keyword simply fails to match.
bool starts_with_keyword(const char *p, const char *keyword) {
    return sqlite3_strnicmp(p, keyword, (int)std::strlen(keyword)) == 0;
}

// The type is the only object a statement refers to; the SQLite handle is invisible to the
// collector.
int statement_traverse(TalObject *self, visitproc visit, void *arg) {
    Tal_VISIT(Tal_TYPE(self));
    return 0;
}

void statement_dealloc(TalObject *op) {
    StatementObject *self = reinterpret_cast<StatementObject *>(op);
    TalTypeObject *type = Tal_TYPE(op);
    TalObject_GC_UnTrack(op);
    // The field is emptied before other threads may run, and the finalizing itself uses the local
    // copy.
    if (self->handle != nullptr) {
        sqlite3_stmt *handle = self->handle;
        self->handle = nullptr;
        Tal_BEGIN_ALLOW_THREADS
        sqlite3_finalize(handle);
        Tal_END_ALLOW_THREADS
    }
    type->tp_free(op);
    Tal_DECREF(type);
}

TalType_Slot statement_slots[] = {
    {Tal_tp_dealloc, (void *)statement_dealloc},
    {Tal_tp_traverse, (void *)statement_traverse},
    {0, nullptr},
};

TalType_Spec statement_spec = {
    "sqlite3.Statement",
    sizeof(StatementObject),
    0,
    Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_DISALLOW_INSTANTIATION | Tal_TPFLAGS_IMMUTABLETYPE,
    statement_slots,
};

}  // namespace

StatementObject *sqlite_prepare_statement(ConnectionObject *connection, TalObject *sql) {
    Tal_ssize_t size;
    const char *text = TalUnicode_AsUTF8AndSize(sql, &size);
    if (text == nullptr) {
        return nullptr;
    }
    sqlite3 *db = connection->db;
    // Passing -1 reads the limit without changing it.
    if (size > sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH, -1)) {
        TalErr_SetString(connection->DataError, "query string is too large");
        return nullptr;
    }
    // strlen stops at the first null: 'a', null, 'b' has size 3 but length 1. SQLite would stop
    // there too and silently ignore the rest.
    if (std::strlen(text) != (size_t)size) {
        TalErr_SetString(connection->ProgrammingError, "the query contains a null character");
        return nullptr;
    }
    sqlite3_stmt *handle = nullptr;
    const char *tail = nullptr;
    int rc;
    Tal_BEGIN_ALLOW_THREADS
    rc = sqlite3_prepare_v2(db, text, (int)size + 1, &handle, &tail);
    Tal_END_ALLOW_THREADS
    if (rc != SQLITE_OK) {
        sqlite_set_database_error(connection->state, db);
        return nullptr;
    }
    // tail points just past the first statement. "select 1; -- done" passes, while "select 1;
    // select 2" leaves a significant 's' and is refused. No object owns the handle yet, so it is
    // finalized here.
    if (tail != nullptr && skip_sql_blanks(tail) != nullptr) {
        Tal_BEGIN_ALLOW_THREADS
        sqlite3_finalize(handle);
        Tal_END_ALLOW_THREADS
        TalErr_SetString(connection->ProgrammingError, "You can only execute one statement at a time.");
        return nullptr;
    }
    // Only the opening keyword counts, after leading blanks and comments, so a statement that
    // begins with WITH keeps 0.
    int is_dml = 0;
    const char *start = skip_sql_blanks(text);
    if (start != nullptr) {
        is_dml = starts_with_keyword(start, "insert") || starts_with_keyword(start, "update") ||
                 starts_with_keyword(start, "delete") || starts_with_keyword(start, "replace");
    }
    StatementObject *self = TalObject_GC_New(StatementObject, connection->state->StatementType);
    // The handle still has no owner at this point, so it must be released by hand.
    if (self == nullptr) {
        sqlite3_finalize(handle);
        return nullptr;
    }
    // Both fields are filled before tracking starts, so the collector never meets an unfinished
    // statement. From here on statement_dealloc is responsible for the handle.
    self->handle = handle;
    self->is_dml = is_dml;
    TalObject_GC_Track((TalObject *)self);
    return self;
}

// Must succeed before the first sqlite_prepare_statement call; -1 reports that the type could not
// be created.
int sqlite_statement_setup_types(TalObject *module, SqliteState *state) {
    state->StatementType = (TalTypeObject *)TalType_FromModuleAndSpec(module, &statement_spec, nullptr);
    return state->StatementType == nullptr ? -1 : 0;
}
