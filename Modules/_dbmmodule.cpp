/* _dbm: ndbm database files as mappings of bytes to bytes.

   open() returns a dbm object over the pair of files name.pag and name.dir
   made by the ndbm interface (here gdbm's ndbm layer). Keys and values are
   str (stored as UTF-8) or read-only bytes-like objects and come back as
   bytes; the datum length is an int, so larger data is refused. The
   library's error indicator is cleared after every lookup that finds
   nothing, so a miss never turns the next change into an error. Built by
   Modules/cmake/_dbm.cmake against libgdbm_compat. */
#include "Tal.h"

#include <fcntl.h>
#include <gdbm.h>

/* The ndbm header declares its functions without C linkage. */
extern "C" {
#include <ndbm.h>
}

#include "dbm_datum.h"

#include <cerrno>
#include <cstring>

namespace {

// Per-module state that holds one strong reference to each object. dbm_exec fills it,
// dbm_module_traverse shows both references to the collector, and dbm_module_clear drops them.
struct DbmState {
    TalTypeObject *dbm_type;
    TalObject *dbm_error;
};

// One open database. Objects are made only by _dbm_open_impl, and a null handle means closed, so
// every method that touches the library calls dbm_check_open first.
struct DbmObject {
    TalObject_HEAD
    int32_t open_mode_flags;
    // Number of records, or -1 when unknown. Each method that may change the database sets it to
    // -1 before calling the library, so a change that fails halfway can't leave a stale count.
    // Only changes made through this object reset it.
    int32_t length_cache;
    // Owned by this object and closed once, by close() or by dbm_dealloc, whichever comes first.
    DBM *handle;
};

// Declared ahead of its definition because dbm_state_of needs its address, while the definition at
// the end needs the method and slot tables.
extern TalModuleDef dbm_module;

DbmState *dbm_state_of_module(TalObject *module) { return static_cast<DbmState *>(TalModule_GetState(module)); }

// Finds the state through the module that created the object's type, so each interpreter's copy of
// the module raises its own error class.
DbmState *dbm_state_of(TalObject *self) {
    return dbm_state_of_module(TalType_GetModuleByDef(Tal_TYPE(self), &dbm_module));
}

DbmObject *as_dbm(TalObject *op) { return reinterpret_cast<DbmObject *>(op); }

/* The TypeError for a value that is neither str nor bytes-like. */
const char kElementTypeMessage[] = "dbm mappings have bytes or string elements only";

// Returns 1 when open and 0 with an exception set, which lets callers chain it with the datum
// converters in one || condition. dbm_check_indicator uses the other convention, 0 for success and
// -1 for failure.
int dbm_check_open(DbmState *state, DbmObject *self) {
    if (self->handle == nullptr) {
        TalErr_SetString(state->dbm_error, "DBM object has already been closed");
        return 0;
    }
    return 1;
}

/* A lookup; a miss clears the indicator the library sets for it. */
datum dbm_lookup(DbmObject *self, datum key) {
    datum value = dbm_fetch(self->handle, key);
    // A null dptr, not a zero dsize, marks a miss: an empty value is a legal record, and
    // setdefault() without a default stores one.
    if (value.dptr == nullptr) {
        dbm_clearerr(self->handle);
    }
    return value;
}

/* After a successful operation: a set indicator becomes an error. */
int dbm_check_indicator(DbmState *state, DbmObject *self) {
    if (dbm_error(self->handle)) {
        dbm_clearerr(self->handle);
        TalErr_SetString(state->dbm_error, "");
        return -1;
    }
    return 0;
}

TalObject *dbm_subscript(TalObject *op, TalObject *key) {
    DbmObject *self = as_dbm(op);
    DbmState *state = dbm_state_of(op);
    datum k;
    // The key is converted before the handle is checked, so a bad key is reported even on a closed
    // database. dbm_contains checks in the opposite order.
    if (!dbmdatum::from_object(key, &k) || !dbm_check_open(state, self)) {
        return nullptr;
    }
    datum v = dbm_lookup(self, k);
    if (v.dptr == nullptr) {
        TalErr_SetObject(TalExc_KeyError, key);
        return nullptr;
    }
    if (dbm_check_indicator(state, self) < 0) {
        return nullptr;
    }
    // The fetched bytes belong to the library and may be overwritten by its next call, so they are
    // copied into a new object at once and never freed here.
    return TalBytes_FromStringAndSize(v.dptr, v.dsize);
}

// Serves both d[key] = value and del d[key]; the interpreter passes a null value for deletion.
int dbm_ass_subscript(TalObject *op, TalObject *key, TalObject *value) {
    DbmObject *self = as_dbm(op);
    DbmState *state = dbm_state_of(op);
    datum k;
    if (!dbmdatum::from_item(key, "dbm mappings have bytes or string keys only", &k) ||
        !dbm_check_open(state, self)) {
        return -1;
    }
    self->length_cache = -1;
    if (value == nullptr) {
        if (dbm_delete(self->handle, k) < 0) {
            dbm_clearerr(self->handle);
            // A failed delete doesn't say why. O_RDONLY has no O_RDWR bit, so a database opened
            // with "r" gets the module's error, while on a writable one the failure is taken to
            // mean that the key is absent.
            if (self->open_mode_flags & O_RDWR) {
                TalErr_SetObject(TalExc_KeyError, key);
            } else {
                TalErr_SetString(state->dbm_error, "cannot delete item from database");
            }
            return -1;
        }
    } else {
        datum v;
        if (!dbmdatum::from_item(value, kElementTypeMessage, &v)) {
            return -1;
        }
        if (dbm_store(self->handle, k, v, DBM_REPLACE) < 0) {
            dbm_clearerr(self->handle);
            TalErr_SetString(state->dbm_error, "cannot add item to database");
            return -1;
        }
    }
    return dbm_check_indicator(state, self);
}

int dbm_contains(TalObject *op, TalObject *key) {
    DbmObject *self = as_dbm(op);
    DbmState *state = dbm_state_of(op);
    if (!dbm_check_open(state, self)) {
        return -1;
    }
    datum k;
    if (!dbmdatum::from_key(key, "dbm", &k)) {
        return -1;
    }
    // The comparison yields exactly 0 or 1, leaving -1 free to signal an exception.
    return dbm_lookup(self, k).dptr != nullptr;
}

// Counts by walking every key, since ndbm keeps no total, and remembers the result. With three
// records the first len() scans and caches 3, later calls return 3 without touching the file, and
// the next assignment puts -1 back and forces a new scan.
Tal_ssize_t dbm_length(TalObject *op) {
    DbmObject *self = as_dbm(op);
    if (!dbm_check_open(dbm_state_of(op), self)) {
        return -1;
    }
    if (self->length_cache < 0) {
        int32_t count = 0;
        for (datum key = dbm_firstkey(self->handle); key.dptr != nullptr; key = dbm_nextkey(self->handle)) {
            count++;
        }
        dbm_clearerr(self->handle);
        self->length_cache = count;
    }
    return self->length_cache;
}

int dbm_bool(TalObject *op) {
    DbmObject *self = as_dbm(op);
    if (!dbm_check_open(dbm_state_of(op), self)) {
        return -1;
    }
    if (self->length_cache > 0) {
        return 1;
    }
    if (self->length_cache == 0) {
        return 0;
    }
    // With no cached count, one key is enough to decide, which avoids the full scan of dbm_length.
    // An empty result is an exact count and is cached as 0; a found key proves only that there is
    // at least one record, so the cache stays at -1.
    datum key = dbm_firstkey(self->handle);
    if (key.dptr == nullptr) {
        dbm_clearerr(self->handle);
        self->length_cache = 0;
        return 0;
    }
    return 1;
}

// Clearing the handle makes a second close() a no-op and stops dbm_dealloc from closing it again.
TalObject *dbm_close_method(TalObject *op, TalObject *) {
    DbmObject *self = as_dbm(op);
    if (self->handle != nullptr) {
        dbm_close(self->handle);
        self->handle = nullptr;
    }
    return Tal_NewRef(Tal_None);
}

// The exception details are ignored, and the None result lets an exception raised in the with
// block propagate.
TalObject *dbm_exit(TalObject *op, TalObject *) { return dbm_close_method(op, nullptr); }

TalObject *dbm_enter(TalObject *op, TalObject *) { return Tal_NewRef(op); }

TalObject *dbm_keys(TalObject *op, TalObject *const *, Tal_ssize_t nargs, TalObject *kwnames) {
    DbmObject *self = as_dbm(op);
    if (!dbmdatum::no_arguments("keys", nargs, kwnames) || !dbm_check_open(dbm_state_of(op), self)) {
        return nullptr;
    }
    TalObject *list = TalList_New(0);
    if (list == nullptr) {
        return nullptr;
    }
    for (datum key = dbm_firstkey(self->handle); key.dptr != nullptr; key = dbm_nextkey(self->handle)) {
        TalObject *item = TalBytes_FromStringAndSize(key.dptr, key.dsize);
        if (item == nullptr || TalList_Append(list, item) < 0) {
            // item is null when creating the bytes object failed and owned when the append failed,
            // hence the null-tolerant release.
            Tal_XDECREF(item);
            Tal_DECREF(list);
            return nullptr;
        }
        // The list took its own reference, so the local one is dropped on every pass.
        Tal_DECREF(item);
    }
    dbm_clearerr(self->handle);
    return list;
}

TalObject *dbm_get(TalObject *op, TalObject *const *args, Tal_ssize_t nargs, TalObject *kwnames) {
    DbmObject *self = as_dbm(op);
    if (!_TalArg_NoKwnames("get", kwnames)) {
        return nullptr;
    }
    const char *data;
    Tal_ssize_t size;
    TalObject *fallback = Tal_None;
    datum k;
    if (!_TalArg_ParseStack(args, nargs, "s#|O:get", &data, &size, &fallback) ||
        !dbmdatum::from_parsed(data, size, &k) || !dbm_check_open(dbm_state_of(op), self)) {
        return nullptr;
    }
    datum v = dbm_lookup(self, k);
    // A miss returns the fallback object itself, unconverted, whereas a hit is always bytes.
    if (v.dptr == nullptr) {
        return Tal_NewRef(fallback);
    }
    return TalBytes_FromStringAndSize(v.dptr, v.dsize);
}

TalObject *dbm_setdefault(TalObject *op, TalObject *const *args, Tal_ssize_t nargs, TalObject *kwnames) {
    DbmObject *self = as_dbm(op);
    DbmState *state = dbm_state_of(op);
    if (!_TalArg_NoKwnames("setdefault", kwnames)) {
        return nullptr;
    }
    const char *data;
    Tal_ssize_t size;
    TalObject *fallback = nullptr;
    datum k;
    if (!_TalArg_ParseStack(args, nargs, "s#|O:setdefault", &data, &size, &fallback) ||
        !dbmdatum::from_parsed(data, size, &k) || !dbm_check_open(state, self)) {
        return nullptr;
    }
    datum v = dbm_lookup(self, k);
    if (v.dptr != nullptr) {
        return TalBytes_FromStringAndSize(v.dptr, v.dsize);
    }
    self->length_cache = -1;
    // The value stored when no default is given: zero bytes long. A supplied default replaces it
    // below.
    datum stored = {const_cast<char *>(""), 0};
    if (fallback != nullptr && !dbmdatum::from_item(fallback, kElementTypeMessage, &stored)) {
        return nullptr;
    }
    // DBM_INSERT leaves an existing record alone, unlike the DBM_REPLACE used for item assignment.
    if (dbm_store(self->handle, k, stored, DBM_INSERT) < 0) {
        dbm_clearerr(self->handle);
        TalErr_SetString(state->dbm_error, "cannot add item to database");
        return nullptr;
    }
    // Returns the caller's own default object, so a str default comes back as str this time and as
    // bytes from later lookups.
    return fallback != nullptr ? Tal_NewRef(fallback) : TalBytes_FromStringAndSize(nullptr, 0);
}

TalObject *dbm_clear_method(TalObject *op, TalObject *const *, Tal_ssize_t nargs, TalObject *kwnames) {
    DbmObject *self = as_dbm(op);
    DbmState *state = dbm_state_of(op);
    if (!dbmdatum::no_arguments("clear", nargs, kwnames) || !dbm_check_open(state, self)) {
        return nullptr;
    }
    self->length_cache = -1;
    // Restarts from the first key after each deletion, because deleting can rearrange the hash
    // buckets and make dbm_nextkey skip records. If a deletion fails, the records already removed
    // stay removed.
    for (datum key = dbm_firstkey(self->handle); key.dptr != nullptr; key = dbm_firstkey(self->handle)) {
        if (dbm_delete(self->handle, key) < 0) {
            dbm_clearerr(self->handle);
            TalErr_SetString(state->dbm_error, "cannot delete item from database");
            return nullptr;
        }
    }
    dbm_clearerr(self->handle);
    return Tal_NewRef(Tal_None);
}

// Instances own a reference to their heap-allocated type, which the collector must see to break
// cycles through it. The handle holds no objects.
int dbm_traverse(TalObject *op, visitproc visit, void *arg) {
    Tal_VISIT(Tal_TYPE(op));
    return 0;
}

void dbm_dealloc(TalObject *op) {
    DbmObject *self = as_dbm(op);
    // The type is read before the object is freed and released last, since tp_free is reached
    // through it.
    TalTypeObject *type = Tal_TYPE(op);
    TalObject_GC_UnTrack(op);
    if (self->handle != nullptr) {
        dbm_close(self->handle);
        self->handle = nullptr;
    }
    type->tp_free(op);
    Tal_DECREF(type);
}

// Expands to two table fields, the function and its calling flags. The cast through void (*)(void)
// avoids compiler warnings about incompatible function types.
#define DBM_FASTCALL(fn) (TalCFunction)(void (*)(void))(fn), METH_FASTCALL | METH_KEYWORDS

TalMethodDef dbm_methods[] = {
    {"close", dbm_close_method, METH_NOARGS, "close($self, /)\n--\n\nClose the database."},
    {"keys", DBM_FASTCALL(dbm_keys), "keys($self, /)\n--\n\nReturn a list of all keys in the database."},
    {"get", DBM_FASTCALL(dbm_get),
     "get($self, key, default=None, /)\n--\n\nReturn the value for key if present, otherwise default."},
    {"setdefault", DBM_FASTCALL(dbm_setdefault),
     "setdefault($self, key, default=b'', /)\n--\n\nReturn the value for key if present, otherwise default.\n\n"
     "If key is not in the database, it is inserted with default as the value."},
    {"clear", DBM_FASTCALL(dbm_clear_method), "clear($self, /)\n--\n\nRemove all items from the database."},
    {"__enter__", dbm_enter, METH_NOARGS, nullptr},
    {"__exit__", dbm_exit, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

#undef DBM_FASTCALL

TalType_Slot dbm_type_slots[] = {
    {Tal_tp_dealloc, (void *)dbm_dealloc},
    {Tal_tp_traverse, (void *)dbm_traverse},
    {Tal_tp_methods, dbm_methods},
    {Tal_sq_contains, (void *)dbm_contains},
    {Tal_mp_length, (void *)dbm_length},
    {Tal_mp_subscript, (void *)dbm_subscript},
    {Tal_mp_ass_subscript, (void *)dbm_ass_subscript},
    {Tal_nb_bool, (void *)dbm_bool},
    {0, nullptr},
};

TalType_Spec dbm_type_spec = {
    "_dbm.dbm",
    sizeof(DbmObject),
    0,
    Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_DISALLOW_INSTANTIATION | Tal_TPFLAGS_IMMUTABLETYPE,
    dbm_type_slots,
};

struct OpenFlags {
    const char *text;
    int flags;
};

// Flags for each accepted mode string. "w" lacks O_CREAT and so needs an existing database, "c"
// creates one if absent, and "n" also empties an existing one.
const OpenFlags kOpenFlags[] = {
    {"r", O_RDONLY},
    {"w", O_RDWR},
    {"rw", O_RDWR | O_CREAT},
    {"c", O_RDWR | O_CREAT},
    {"n", O_RDWR | O_CREAT | O_TRUNC},
};

}  // namespace

/*[parser declaration]
module _dbm
[end of parser declaration]*/

#include "clinic/_dbmmodule.cpp.h"

/*[parser declaration]
_dbm.open
    filename: object
    flags: str = "r"
    mode: int(c_default="0666") = 0o666
    /
Return a database object.

  filename
    The filename to open.
  flags
    How to open the file.  "r" for reading, "w" for writing, etc.
  mode
    If creating a new file, the mode bits for the new file
    (e.g. os.O_RDWR).
[end of parser declaration]*/
static TalObject *_dbm_open_impl(TalObject *module, TalObject *filename, const char *flags, int mode) {
    DbmState *state = dbm_state_of_module(module);
    int open_flags = -1;
    for (const OpenFlags &entry : kOpenFlags) {
        if (std::strcmp(flags, entry.text) == 0) {
            open_flags = entry.flags;
        }
    }
    // The test is for a negative value because O_RDONLY is 0, which makes 0 a valid result for
    // "r".
    if (open_flags < 0) {
        TalErr_SetString(state->dbm_error, "arg 2 to open should be 'r', 'w', 'c', or 'n'");
        return nullptr;
    }
    TalObject *path = nullptr;
    if (!TalUnicode_FSConverter(filename, &path)) {
        return nullptr;
    }
    DbmObject *self = TalObject_GC_New(DbmObject, state->dbm_type);
    if (self == nullptr) {
        Tal_DECREF(path);
        return nullptr;
    }
    self->open_mode_flags = open_flags;
    self->length_cache = -1;
    // Must be null before dbm_open runs: if opening fails, releasing self goes through
    // dbm_dealloc, which closes any non-null handle.
    self->handle = nullptr;
    TalObject_GC_Track((TalObject *)self);
    errno = 0;
    self->handle = dbm_open(TalBytes_AS_STRING(path), open_flags, mode);
    Tal_DECREF(path);
    if (self->handle == nullptr) {
        // errno was zeroed before the call, so 0 here means the library failed without setting it.
        // EINVAL then gives the exception a real error code.
        if (errno == 0) {
            errno = EINVAL;
        }
        TalErr_SetFromErrnoWithFilenameObject(state->dbm_error, filename);
        Tal_DECREF(self);
        return nullptr;
    }
    return (TalObject *)self;
}

namespace {

// clang-format off
TalMethodDef dbm_module_methods[] = {
    _DBM_OPEN_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

int dbm_exec(TalObject *module) {
    DbmState *state = dbm_state_of_module(module);
    state->dbm_type = (TalTypeObject *)TalType_FromModuleAndSpec(module, &dbm_type_spec, nullptr);
    if (state->dbm_type == nullptr) {
        return -1;
    }
    // Derives from OSError, so callers can catch failures from open() as ordinary file errors.
    state->dbm_error = TalErr_NewException("_dbm.error", TalExc_OSError, nullptr);
    if (state->dbm_error == nullptr || TalModule_AddStringConstant(module, "library", "GNU gdbm") < 0) {
        return -1;
    }
    // Adds a new reference for the module's attribute; the state keeps its own.
    return TalModule_AddObjectRef(module, "error", state->dbm_error);
}

int dbm_module_traverse(TalObject *module, visitproc visit, void *arg) {
    DbmState *state = dbm_state_of_module(module);
    Tal_VISIT(state->dbm_type);
    Tal_VISIT(state->dbm_error);
    return 0;
}

int dbm_module_clear(TalObject *module) {
    DbmState *state = dbm_state_of_module(module);
    Tal_CLEAR(state->dbm_type);
    Tal_CLEAR(state->dbm_error);
    return 0;
}

void dbm_module_free(void *module) { (void)dbm_module_clear(static_cast<TalObject *>(module)); }

TalModuleDef_Slot dbm_slots[] = {
    {Tal_mod_exec, reinterpret_cast<void *>(dbm_exec)},
    {Tal_mod_multiple_interpreters, Tal_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Tal_mod_gil, Tal_MOD_GIL_NOT_USED},
    {0, nullptr},
};

TalModuleDef dbm_module = {
    TalModuleDef_HEAD_INIT, "_dbm",           nullptr,         sizeof(DbmState), dbm_module_methods, dbm_slots,
    dbm_module_traverse,    dbm_module_clear, dbm_module_free,
};

}  // namespace

// Returns only the definition; the interpreter then creates the module and runs dbm_exec on it,
// once per module instance.
TAL_MODINIT_FUNC TalInit__dbm(void) { return TalModuleDef_Init(&dbm_module); }
