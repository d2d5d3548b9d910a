/* sqlite3.Connection: user-defined scalar functions, aggregates, window
   functions and collations.

   Each registration hands SQLite a callback context (the callable, the
   module that owns it and its state) as user data. SQLite calls the entry
   points below while a statement is stepped, on a thread that has released
   the runtime lock, so every entry point takes the lock itself. A failure
   inside a callback never propagates into SQLite as an exception: it
   becomes an SQLite error result, and the exception goes to the unraisable
   hook when callback tracebacks are enabled, or is dropped. */
#include "sqlite_internal.h"

#include <cstring>

namespace {

/* Hands the pending exception to the unraisable hook or drops it. */
void print_or_clear(SqliteCallbackContext *cb) {
    // Both branches leave no exception pending. That matters because SQLite carries on after the
    // callback returns and may enter another callback on the same thread. The caller must hold the
    // runtime lock.
    if (cb->state->callback_tracebacks) {
        TalErr_FormatUnraisable("Exception ignored on sqlite3 callback %R", cb->callable);
    } else {
        TalErr_Clear();
    }
}

/* Reports the pending exception to SQLite as the function's error. */
void report_error(sqlite3_context *ctx, SqliteCallbackContext *cb, const char *message) {
    // The exception type has to be examined here, before print_or_clear consumes it. Memory and
    // overflow errors use SQLite's dedicated results and ignore `message`, so a caller that has
    // just set a MemoryError can pass an empty string.
    if (TalErr_ExceptionMatches(TalExc_MemoryError)) {
        sqlite3_result_error_nomem(ctx);
    } else if (TalErr_ExceptionMatches(TalExc_OverflowError)) {
        sqlite3_result_error_toobig(ctx);
    } else {
        // Length -1 tells SQLite to read up to the terminating NUL. SQLite makes its own copy of
        // the message.
        sqlite3_result_error(ctx, message, -1);
    }
    print_or_clear(cb);
}

// Returns the pointer given to SQLite at registration. It is borrowed: the context belongs to the
// registration and is released by its destructor, so callbacks must not free it.
SqliteCallbackContext *context_of(sqlite3_context *ctx) {
    return static_cast<SqliteCallbackContext *>(sqlite3_user_data(ctx));
}

// Builds a new tuple holding one object per SQL argument, or returns null with an exception
// pending. For example, f(5, 'x', NULL) produces (5, "x", None). The caller owns the tuple.
TalObject *callback_args_to_tuple(sqlite3_context *ctx, int argc, sqlite3_value **argv) {
    TalObject *args = TalTuple_New(argc);
    if (args == nullptr) {
        return nullptr;
    }
    for (int i = 0; i < argc; i++) {
        sqlite3_value *value = argv[i];
        TalObject *item = nullptr;
        switch (sqlite3_value_type(value)) {
        case SQLITE_INTEGER:
            item = TalLong_FromLongLong(sqlite3_value_int64(value));
            break;
        case SQLITE_FLOAT:
            item = TalFloat_FromDouble(sqlite3_value_double(value));
            break;
        case SQLITE_TEXT: {
            const char *text = reinterpret_cast<const char *>(sqlite3_value_text(value));
            // Null can mean either a failed allocation or simply no data, so the connection's
            // error code decides. The break leaves `item` null, which sends the failure to the
            // shared check below the switch.
            if (text == nullptr && sqlite3_errcode(sqlite3_context_db_handle(ctx)) == SQLITE_NOMEM) {
                TalErr_NoMemory();
                break;
            }
            // sqlite3_value_bytes must run after sqlite3_value_text, because the text call may
            // convert the value and the count has to describe the converted UTF-8. Passing the
            // count instead of relying on a terminator keeps embedded NULs.
            item = TalUnicode_FromStringAndSize(text != nullptr ? text : "",
                                                text != nullptr ? sqlite3_value_bytes(value) : 0);
            break;
        }
        case SQLITE_BLOB: {
            const void *blob = sqlite3_value_blob(value);
            // SQLite also returns null for a zero-length BLOB, so null alone is not an error.
            // Without a NOMEM code it becomes an empty bytes object through the zero size passed
            // below.
            if (blob == nullptr && sqlite3_errcode(sqlite3_context_db_handle(ctx)) == SQLITE_NOMEM) {
                TalErr_NoMemory();
                break;
            }
            item = TalBytes_FromStringAndSize(static_cast<const char *>(blob),
                                              blob != nullptr ? sqlite3_value_bytes(value) : 0);
            break;
        }
        default:
            // NULL is the only storage class left at this point.
            item = Tal_NewRef(Tal_None);
            break;
        }
        // Every conversion failure ends up here with `item` null. Dropping the tuple also releases
        // the items already stored in it; the remaining slots are still empty.
        if (item == nullptr) {
            Tal_DECREF(args);
            return nullptr;
        }
        // The tuple takes over the reference to `item`, so it is not released separately.
        TalTuple_SET_ITEM(args, i, item);
    }
    return args;
}

// Sets the SQL result from `obj` and returns 0, or returns -1 with an exception pending and no
// result set. The caller then passes that exception to report_error. `obj` stays owned by the
// caller.
int callback_result_to_sqlite(sqlite3_context *ctx, SqliteCallbackContext *cb, TalObject *obj) {
    if (obj == Tal_None) {
        sqlite3_result_null(ctx);
    } else if (TalLong_Check(obj)) {
        sqlite3_int64 value;
        // SQLite integers are 64-bit signed, so 2**63 - 1 is the largest value that fits, and an
        // integer outside the range has to fail here.
        if (sqlite_int64_from_object(obj, &value) < 0) {
            return -1;
        }
        sqlite3_result_int64(ctx, value);
    } else if (TalFloat_Check(obj)) {
        double value = TalFloat_AsDouble(obj);
        // -1.0 is also a legitimate return value, so only the pending exception tells an error
        // apart from it.
        if (value == -1.0 && TalErr_Occurred()) {
            return -1;
        }
        sqlite3_result_double(ctx, value);
    } else if (TalUnicode_Check(obj)) {
        Tal_ssize_t size;
        const char *text = TalUnicode_AsUTF8AndSize(obj, &size);
        if (text == nullptr) {
            return -1;
        }
        // The length is passed to SQLite as an int. Checking before the cast prevents truncation,
        // and OverflowError makes report_error answer with SQLite's "too big" result.
        if (size > INT_MAX) {
            TalErr_SetString(TalExc_OverflowError, "string is longer than INT_MAX bytes");
            return -1;
        }
        // SQLITE_TRANSIENT makes SQLite copy the bytes during the call. They belong to `obj`,
        // which the caller releases soon afterwards.
        sqlite3_result_text(ctx, text, (int)size, SQLITE_TRANSIENT);
    } else if (TalObject_CheckBuffer(obj)) {
        // This test comes after the string test and accepts any object exposing a buffer, not just
        // bytes.
        Tal_buffer view;
        if (TalObject_GetBuffer(obj, &view, TalBUF_SIMPLE) < 0) {
            return -1;
        }
        if (view.len > INT_MAX) {
            TalErr_SetString(TalExc_OverflowError, "BLOB longer than INT_MAX bytes");
            // Once acquired, the view must be released on every path, including this early return.
            TalBuffer_Release(&view);
            return -1;
        }
        // The copy made for SQLITE_TRANSIENT is what allows the view to be released on the next
        // line.
        sqlite3_result_blob(ctx, view.buf, (int)view.len, SQLITE_TRANSIENT);
        TalBuffer_Release(&view);
    } else {
        TalErr_Format(cb->state->ProgrammingError, "User-defined functions cannot return '%s' values to SQLite",
                      Tal_TYPE(obj)->tp_name);
        return -1;
    }
    return 0;
}

/* The aggregate instance slot of the current group, or null. */
TalObject **aggregate_slot(sqlite3_context *ctx, int allocate) {
    // With a non-zero size, SQLite allocates the slot zero-filled on the first call for a group
    // and returns the same memory on later calls, so a null `*slot` means no instance yet. With
    // size 0 nothing is allocated, and null comes back if no earlier call created the slot.
    return static_cast<TalObject **>(sqlite3_aggregate_context(ctx, allocate ? (int)sizeof(TalObject *) : 0));
}

// Scalar function entry point. Argument conversion, the call itself and result conversion share
// one error path, since each failure leaves an exception pending for report_error.
void call_user_function(sqlite3_context *ctx, int argc, sqlite3_value **argv) {
    TalGILState_STATE gil = TalGILState_Ensure();
    SqliteCallbackContext *cb = context_of(ctx);
    TalObject *args = callback_args_to_tuple(ctx, argc, argv);
    TalObject *result = args != nullptr ? TalObject_CallObject(cb->callable, args) : nullptr;
    Tal_XDECREF(args);
    if (result == nullptr || callback_result_to_sqlite(ctx, cb, result) < 0) {
        report_error(ctx, cb, "user-defined function raised exception");
    }
    Tal_XDECREF(result);
    TalGILState_Release(gil);
}

// Runs once per row of a group. The first row creates the instance by calling the registered class
// without arguments; later rows find it in the slot and only call `step`.
void call_step(sqlite3_context *ctx, int argc, sqlite3_value **argv) {
    TalGILState_STATE gil = TalGILState_Ensure();
    SqliteCallbackContext *cb = context_of(ctx);
    TalObject **slot = aggregate_slot(ctx, 1);
    // These are declared and nulled before the first goto, so the cleanup at `done` can release
    // all three whichever step failed.
    TalObject *step = nullptr;
    TalObject *args = nullptr;
    TalObject *result = nullptr;
    if (slot == nullptr) {
        // SQLite sets no exception when its allocation fails, and report_error needs one pending
        // to choose the out-of-memory result.
        TalErr_NoMemory();
        report_error(ctx, cb, "");
        goto done;
    }
    if (*slot == nullptr) {
        *slot = TalObject_CallNoArgs(cb->callable);
        if (*slot == nullptr) {
            report_error(ctx, cb, "user-defined aggregate's '__init__' method raised error");
            goto done;
        }
    }
    // `step` is looked up for each row, so a missing method shows up when the statement runs, not
    // when the aggregate is registered.
    step = TalObject_GetAttr(*slot, cb->state->str_step);
    if (step == nullptr) {
        report_error(ctx, cb, "user-defined aggregate's 'step' method not defined");
        goto done;
    }
    args = callback_args_to_tuple(ctx, argc, argv);
    if (args == nullptr) {
        report_error(ctx, cb, "unable to build arguments for user-defined aggregate's 'step' method");
        goto done;
    }
    result = TalObject_CallObject(step, args);
    if (result == nullptr) {
        report_error(ctx, cb, "user-defined aggregate's 'step' method raised error");
    }
done:
    Tal_XDECREF(step);
    Tal_XDECREF(args);
    Tal_XDECREF(result);
    TalGILState_Release(gil);
}

// Ends a group and gives up its instance. When no row was stepped, or the constructor failed,
// there is no instance: nothing is called and no result is set here, so a group without rows
// yields SQL NULL.
void call_finalize(sqlite3_context *ctx) {
    TalGILState_STATE gil = TalGILState_Ensure();
    SqliteCallbackContext *cb = context_of(ctx);
    TalObject **slot = aggregate_slot(ctx, 0);
    if (slot != nullptr && *slot != nullptr) {
        // The slot's reference moves to this local and the slot is emptied, since SQLite frees the
        // slot's memory without knowing that it holds a reference.
        TalObject *instance = *slot;
        *slot = nullptr;
        // An exception may already be pending, for instance one left by compare_collation. It is
        // set aside because `finalize` must not be called with an exception set.
        TalObject *pending = TalErr_GetRaisedException();
        TalObject *result = TalObject_VectorcallMethod(cb->state->str_finalize, &instance,
                                                       1 | TAL_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
        Tal_DECREF(instance);
        // A result that cannot be converted is handled like a raised exception, so both conditions
        // must hold before the earlier exception is put back.
        if (result != nullptr && callback_result_to_sqlite(ctx, cb, result) == 0) {
            TalErr_SetRaisedException(pending);
        } else {
            // Evaluated before the exceptions are chained and before report_error consumes them. A
            // conversion failure has a non-null result and therefore never counts as a missing
            // method.
            bool missing = result == nullptr && TalErr_ExceptionMatches(TalExc_AttributeError);
            _TalErr_ChainExceptions1(pending);
            report_error(ctx, cb,
                         missing ? "user-defined aggregate's 'finalize' method not defined"
                                 : "user-defined aggregate's 'finalize' method raised error");
        }
        Tal_XDECREF(result);
    }
    TalGILState_Release(gil);
}

// Gives the current value of a window frame. Unlike call_finalize it leaves the instance in the
// slot, because further step, inverse and value calls may follow for the same partition.
void call_value(sqlite3_context *ctx) {
    TalGILState_STATE gil = TalGILState_Ensure();
    SqliteCallbackContext *cb = context_of(ctx);
    TalObject **slot = aggregate_slot(ctx, 1);
    if (slot == nullptr) {
        TalErr_NoMemory();
        report_error(ctx, cb, "");
    } else if (*slot != nullptr) {
        // Borrowed from the slot, so there is no matching release; only the method's result is
        // owned here.
        TalObject *instance = *slot;
        TalObject *result = TalObject_VectorcallMethod(cb->state->str_value, &instance,
                                                       1 | TAL_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
        if (result == nullptr) {
            report_error(ctx, cb,
                         TalErr_ExceptionMatches(TalExc_AttributeError)
                             ? "user-defined aggregate's 'value' method not defined"
                             : "user-defined aggregate's 'value' method raised error");
        } else {
            if (callback_result_to_sqlite(ctx, cb, result) < 0) {
                report_error(ctx, cb, "unable to set result from user-defined aggregate's 'value' method");
            }
            Tal_DECREF(result);
        }
    }
    TalGILState_Release(gil);
}

// Removes a row that is leaving the window frame, receiving the arguments that row was stepped
// with. With a frame of two rows over 1, 2, 3, moving to the last row steps 3 and inverts 1,
// leaving 2 and 3.
void call_inverse(sqlite3_context *ctx, int argc, sqlite3_value **argv) {
    TalGILState_STATE gil = TalGILState_Ensure();
    SqliteCallbackContext *cb = context_of(ctx);
    TalObject **slot = aggregate_slot(ctx, 1);
    TalObject *inverse = nullptr;
    TalObject *args = nullptr;
    TalObject *result = nullptr;
    // No instance is created here, unlike in call_step: a row can only leave a frame after it has
    // been stepped in.
    if (slot == nullptr || *slot == nullptr) {
        TalErr_NoMemory();
        report_error(ctx, cb, "");
        goto done;
    }
    inverse = TalObject_GetAttr(*slot, cb->state->str_inverse);
    if (inverse == nullptr) {
        report_error(ctx, cb, "user-defined aggregate's 'inverse' method not defined");
        goto done;
    }
    args = callback_args_to_tuple(ctx, argc, argv);
    if (args == nullptr) {
        report_error(ctx, cb, "unable to build arguments for user-defined aggregate's 'inverse' method");
        goto done;
    }
    result = TalObject_CallObject(inverse, args);
    if (result == nullptr) {
        report_error(ctx, cb, "user-defined aggregate's 'inverse' method raised error");
    }
done:
    Tal_XDECREF(inverse);
    Tal_XDECREF(args);
    Tal_XDECREF(result);
    TalGILState_Release(gil);
}

/* A failure here stays pending; the query core raises it when the
   statement ends, and later comparisons answer 0 at once. */
int compare_collation(void *context, int len1, const void *text1, int len2, const void *text2) {
    TalGILState_STATE gil = TalGILState_Ensure();
    auto *cb = static_cast<SqliteCallbackContext *>(context);
    int answer = 0;
    if (!TalErr_Occurred()) {
        // The texts come with explicit lengths and need not be NUL-terminated. Each later stage
        // runs only if the previous one produced an object, so a failed decode skips the callable
        // and leaves the answer at 0.
        TalObject *left = TalUnicode_DecodeUTF8(static_cast<const char *>(text1), len1, nullptr);
        TalObject *right =
            left != nullptr ? TalUnicode_DecodeUTF8(static_cast<const char *>(text2), len2, nullptr) : nullptr;
        TalObject *result =
            right != nullptr ? TalObject_CallFunctionObjArgs(cb->callable, left, right, nullptr) : nullptr;
        if (result != nullptr) {
            int overflow = 0;
            long value = TalLong_AsLongAndOverflow(result, &overflow);
            // -1 is a normal "less than" answer as well as the error marker. A plain -1 without an
            // exception falls through to the last branch.
            if (value == -1 && TalErr_Occurred()) {
                TalErr_Clear();
            } else if (overflow != 0) {
                // `overflow` is 1 or -1 according to the sign of an integer too large for a long,
                // which is all SQLite needs. A returned 2**100 therefore gives 1.
                answer = overflow;
            } else {
                // Only the sign counts: 42 becomes 1 and -7 becomes -1.
                answer = value > 0 ? 1 : value < 0 ? -1 : 0;
            }
            Tal_DECREF(result);
        }
        Tal_XDECREF(left);
        Tal_XDECREF(right);
    }
    TalGILState_Release(gil);
    return answer;
}

}  // namespace

// Makes the file-local helper available to code outside this file that holds a callback context.
// The rules of print_or_clear apply.
void sqlite_print_or_clear_callback_error(SqliteCallbackContext *cb) { print_or_clear(cb); }

// Returns a context owned by the caller until a registration call hands it to SQLite, or null with
// an exception pending. The runtime lock must be held.
SqliteCallbackContext *sqlite_make_callback_context(TalTypeObject *cls, TalObject *callable) {
    auto *cb = static_cast<SqliteCallbackContext *>(TalMem_Malloc(sizeof(SqliteCallbackContext)));
    if (cb == nullptr) {
        TalErr_NoMemory();
        return nullptr;
    }
    TalObject *module = TalType_GetModule(cls);
    // Strong references keep the callable and its module alive for as long as SQLite may call
    // back, even if the program drops its own.
    cb->callable = Tal_NewRef(callable);
    cb->module = Tal_XNewRef(module);
    // The state pointer carries no reference of its own; the module reference taken above is what
    // keeps it usable.
    cb->state = sqlite_state_of_module(module);
    return cb;
}

// Drops both references and the memory. The caller must hold the runtime lock, because releasing
// the callable can run arbitrary code.
void sqlite_free_callback_context(SqliteCallbackContext *cb) {
    if (cb == nullptr) {
        return;
    }
    Tal_XDECREF(cb->callable);
    Tal_XDECREF(cb->module);
    TalMem_Free(cb);
}

/* SQLite may call this from sqlite3_close_v2, which runs without the lock. */
void sqlite_destroy_callback_context(void *context) {
    if (context == nullptr) {
        return;
    }
    // Taking the lock also works when this thread already holds it, as when a failed registration
    // triggers the destructor from inside one of the create methods.
    TalGILState_STATE gil = TalGILState_Ensure();
    sqlite_free_callback_context(static_cast<SqliteCallbackContext *>(context));
    TalGILState_Release(gil);
}

namespace {

int check_arg_count(ConnectionObject *self, const char *what, int narg) {
    // A new limit of -1 only queries the current value; the limit itself is left unchanged.
    int limit = sqlite3_limit(self->db, SQLITE_LIMIT_FUNCTION_ARG, -1);
    // -1 is allowed because SQLite reads it as "any number of arguments". With a limit of 127, the
    // values -1, 0 and 127 pass while -2 and 128 are refused.
    if (narg < -1 || narg > limit) {
        TalErr_Format(self->ProgrammingError, "'%s' must be between -1 and %d, not %d", what, limit, narg);
        return -1;
    }
    return 0;
}

// Returns non-zero when the connection may be used. The thread check comes first and stops the
// second check if it fails. Callers return null on zero, relying on the failed check to have set
// the exception.
int guards(ConnectionObject *self) { return sqlite_check_thread(self) && sqlite_check_connection(self); }

}  // namespace

/*[parser declaration]
module _sqlite3
class _sqlite3.Connection "ConnectionObject *" ""
[end of parser declaration]*/

#include "clinic/functions.cpp.h"

/*[parser declaration]
_sqlite3.Connection.create_function as connection_create_function
    cls: defining_class
    name: str
    narg: int
    func: object
    / [from 3.15]
    *
    deterministic: bool = False
Creates a new function.
[end of parser declaration]*/
static TalObject *connection_create_function_impl(ConnectionObject *self, TalTypeObject *cls, const char *name,
                                                  int narg, TalObject *func, int deterministic) {
    // The guards must come first, because check_arg_count reads the limit from the open database
    // handle.
    if (!guards(self) || check_arg_count(self, "narg", narg) < 0) {
        return nullptr;
    }
    SqliteCallbackContext *cb = sqlite_make_callback_context(cls, func);
    if (cb == nullptr) {
        return nullptr;
    }
    // The deterministic flag promises SQLite equal results for equal arguments, which lets it
    // reuse a result and accept the function in places such as index expressions.
    int flags = SQLITE_UTF8 | (deterministic ? SQLITE_DETERMINISTIC : 0);
    // On failure SQLite calls the destructor itself.
    int rc = sqlite3_create_function_v2(self->db, name, narg, flags, cb, call_user_function, nullptr, nullptr,
                                        sqlite_destroy_callback_context);
    // The context has already been destroyed by now, so it must be neither used nor freed here.
    if (rc != SQLITE_OK) {
        TalErr_SetString(self->OperationalError, "Error creating function");
        return nullptr;
    }
    Tal_RETURN_NONE;
}

/*[parser declaration]
_sqlite3.Connection.create_aggregate as connection_create_aggregate
    cls: defining_class
    name: str
    n_arg: int
    aggregate_class: object
    / [from 3.15]
Creates a new aggregate.
[end of parser declaration]*/
static TalObject *connection_create_aggregate_impl(ConnectionObject *self, TalTypeObject *cls, const char *name,
                                                   int n_arg, TalObject *aggregate_class) {
    if (!guards(self) || check_arg_count(self, "n_arg", n_arg) < 0) {
        return nullptr;
    }
    // The class itself is stored as the callable; call_step calls it to create one instance per
    // group.
    SqliteCallbackContext *cb = sqlite_make_callback_context(cls, aggregate_class);
    if (cb == nullptr) {
        return nullptr;
    }
    // The scalar slot is null while step and finalize are set, which is how SQLite recognises an
    // aggregate. As with scalar functions, SQLite also destroys the context if this call fails.
    int rc = sqlite3_create_function_v2(self->db, name, n_arg, SQLITE_UTF8, cb, nullptr, call_step, call_finalize,
                                        sqlite_destroy_callback_context);
    if (rc != SQLITE_OK) {
        TalErr_SetString(self->OperationalError, "Error creating aggregate");
        return nullptr;
    }
    Tal_RETURN_NONE;
}

/*[parser declaration]
_sqlite3.Connection.create_window_function as connection_create_window_function
    cls: defining_class
    name: str
    num_params: int
    aggregate_class: object
    /
Creates or redefines an aggregate window function. Non-standard.
[end of parser declaration]*/
static TalObject *connection_create_window_function_impl(ConnectionObject *self, TalTypeObject *cls,
                                                         const char *name, int num_params,
                                                         TalObject *aggregate_class) {
    // SQLite encodes its version as major * 1000000 + minor * 1000 + patch, so 3.25.0 is 3025000.
    // The library loaded at run time is tested, not the headers used to build.
    if (sqlite3_libversion_number() < 3025000) {
        TalErr_SetString(self->NotSupportedError, "create_window_function() requires SQLite 3.25.0 or higher");
        return nullptr;
    }
    if (!guards(self) || check_arg_count(self, "num_params", num_params) < 0) {
        return nullptr;
    }
    int rc;
    // None removes the function registered under this name and parameter count. There is no
    // callable to keep, so no context is made.
    if (aggregate_class == Tal_None) {
        rc = sqlite3_create_window_function(self->db, name, num_params, SQLITE_UTF8, nullptr, nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    } else {
        SqliteCallbackContext *cb = sqlite_make_callback_context(cls, aggregate_class);
        if (cb == nullptr) {
            return nullptr;
        }
        // The step and finalize entry points are shared with plain aggregates; value and inverse
        // are what allow use over a moving frame. From this call on SQLite owns `cb`, even on
        // failure.
        rc = sqlite3_create_window_function(self->db, name, num_params, SQLITE_UTF8, cb, call_step, call_finalize,
                                            call_value, call_inverse, sqlite_destroy_callback_context);
    }
    if (rc != SQLITE_OK) {
        sqlite_set_error_from_code(self->state, rc);
        return nullptr;
    }
    Tal_RETURN_NONE;
}

/*[parser declaration]
_sqlite3.Connection.create_collation as connection_create_collation
    cls: defining_class
    name: str
    callback: object
    /
Creates a collation function.
[end of parser declaration]*/
static TalObject *connection_create_collation_impl(ConnectionObject *self, TalTypeObject *cls, const char *name,
                                                   TalObject *callback) {
    if (!guards(self)) {
        return nullptr;
    }
    int rc;
    // Null callbacks remove the collation of this name.
    if (callback == Tal_None) {
        rc = sqlite3_create_collation_v2(self->db, name, SQLITE_UTF8, nullptr, nullptr, nullptr);
    } else {
        // Checked before the context is allocated, so this return has nothing to release.
        if (!TalCallable_Check(callback)) {
            TalErr_SetString(TalExc_TypeError, "parameter must be callable");
            return nullptr;
        }
        SqliteCallbackContext *cb = sqlite_make_callback_context(cls, callback);
        if (cb == nullptr) {
            return nullptr;
        }
        rc = sqlite3_create_collation_v2(self->db, name, SQLITE_UTF8, cb, compare_collation,
                                         sqlite_destroy_callback_context);
        if (rc != SQLITE_OK) {
            // Unlike the function registrations, a refused collation does
            // not call the destructor.
            sqlite_free_callback_context(cb);
        }
    }
    // Reached by both removal and registration. The exception is built from the error recorded on
    // the connection.
    if (rc != SQLITE_OK) {
        sqlite_set_database_error(self->state, self->db);
        return nullptr;
    }
    Tal_RETURN_NONE;
}

// clang-format off
TalMethodDef sqlite_function_methods[] = {
    CONNECTION_CREATE_FUNCTION_METHODDEF
    CONNECTION_CREATE_AGGREGATE_METHODDEF
    CONNECTION_CREATE_WINDOW_FUNCTION_METHODDEF
    CONNECTION_CREATE_COLLATION_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on
