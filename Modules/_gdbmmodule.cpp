/* _gdbm: gdbm database files as mappings of bytes to bytes.

   open() returns a gdbm object over one database file; keys and values are
   str (stored as UTF-8) or read-only bytes-like objects and come back as
   bytes. Data the library returns is copied and released with free(). The
   object caches its key count until the next change. Built by
   Modules/cmake/_gdbm.cmake against libgdbm. */
#include "Tal.h"

#include <gdbm.h>

#include "dbm_datum.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Wraps one open gdbm database file as a mapping object. Opening parses the flag letters, creates
// the object and stores the library handle in it, and the mapping slots and named methods then
// turn their arguments into datum values, call the library and copy results into bytes. Closing
// sets the handle to null, so operations that use the database test it first and raise the
// module's error instead of touching a closed file. The type and the error class live in
// per-module state, which instances reach through their type.
struct GdbmState {
    TalTypeObject *gdbm_type;
    TalObject *gdbm_error;
};

// The object owns its handle and closes it in close() or on deallocation. A length_cache of -1
// means the count is unknown, and 0 or more is a count that can be returned without asking the
// library.
struct GdbmObject {
    TalObject_HEAD
    int64_t length_cache;
    GDBM_FILE handle;
};

// Declared ahead of its definition because gdbm_state_of needs its address to find the module that
// owns a type.
extern TalModuleDef gdbm_module;

GdbmState *gdbm_state_of_module(TalObject *module) { return static_cast<GdbmState *>(TalModule_GetState(module)); }

// Slot functions receive just the instance, so the state is found through the module the type was
// created with in gdbm_exec.
GdbmState *gdbm_state_of(TalObject *self) {
    return gdbm_state_of_module(TalType_GetModuleByDef(Tal_TYPE(self), &gdbm_module));
}

GdbmObject *as_gdbm(TalObject *op) { return reinterpret_cast<GdbmObject *>(op); }

/* The TypeError for a key or value that is neither str nor bytes-like. */
const char kItemTypeMessage[] = "gdbm mappings have bytes or string indices only";

// Returns 1 when the handle is usable and 0 with the module's error set. Callers turn the 0 into
// their own failure value, null or -1.
int gdbm_check_open(GdbmState *state, GdbmObject *self) {
    if (self->handle == nullptr) {
        TalErr_SetString(state->gdbm_error, "GDBM object has already been closed");
        return 0;
    }
    return 1;
}

/* Raises the library's current error, or fallback when it has no text. */
void gdbm_set_error(GdbmState *state, const char *fallback) {
    const char *text = gdbm_strerror(*gdbm_errno_location());
    TalErr_SetString(state->gdbm_error, text != nullptr && *text != '\0' ? text : fallback);
}

/* For calls that can fail for operating-system reasons: errno wins. */
void gdbm_set_os_or_library_error(GdbmState *state, const char *fallback) {
    // The test means something only if the caller set errno to 0 just before the library call.
    // Otherwise a value left by an earlier, unrelated call would be reported as the cause.
    if (errno != 0) {
        TalErr_SetFromErrno(state->gdbm_error);
    } else {
        gdbm_set_error(state, fallback);
    }
}

/* A bytes copy of library-owned data, which is freed. */
TalObject *gdbm_take_bytes(datum d) {
    TalObject *bytes = TalBytes_FromStringAndSize(d.dptr, d.dsize);
    // The free runs even when making the bytes object failed, so the library's buffer does not
    // leak. The null result then passes on to the caller with the exception set.
    std::free(d.dptr);
    return bytes;
}

// The key is converted before the open check, so a key that cannot be converted is reported first
// even on a closed object. The get and setdefault methods call this function and depend on its
// KeyError to recognise a missing key.
TalObject *gdbm_subscript(TalObject *op, TalObject *key) {
    GdbmObject *self = as_gdbm(op);
    GdbmState *state = gdbm_state_of(op);
    datum k;
    if (!dbmdatum::from_object(key, &k) || !gdbm_check_open(state, self)) {
        return nullptr;
    }
    datum v = gdbm_fetch(self->handle, k);
    // A stored empty value is not the same as a missing one: the test looks at the pointer, not at
    // dsize. The KeyError carries the caller's original key object rather than its converted
    // bytes.
    if (v.dptr == nullptr) {
        TalErr_SetObject(TalExc_KeyError, key);
        return nullptr;
    }
    return gdbm_take_bytes(v);
}

// Serves both assignment and deletion, since a null value is the request to delete. Returns 0 on
// success and -1 with an exception set.
int gdbm_ass_subscript(TalObject *op, TalObject *key, TalObject *value) {
    GdbmObject *self = as_gdbm(op);
    GdbmState *state = gdbm_state_of(op);
    datum k;
    if (!dbmdatum::from_item(key, kItemTypeMessage, &k)) {
        return -1;
    }
    if (!gdbm_check_open(state, self)) {
        return -1;
    }
    // Dropped before the change is attempted, so no later path can leave a stale count. If the
    // delete, the value conversion or the store then fails, the only cost is a recount on the next
    // length request.
    self->length_cache = -1;
    if (value == nullptr) {
        if (gdbm_delete(self->handle, k) < 0) {
            // The library signals a missing key through its own error number. It is singled out so
            // that deleting an absent key raises KeyError, as a mapping should, while other
            // failures raise the module's error.
            if (*gdbm_errno_location() == GDBM_ITEM_NOT_FOUND) {
                TalErr_SetObject(TalExc_KeyError, key);
            } else {
                gdbm_set_error(state, "gdbm_delete() error");
            }
            return -1;
        }
        return 0;
    }
    datum v;
    if (!dbmdatum::from_item(value, kItemTypeMessage, &v)) {
        return -1;
    }
    errno = 0;
    // GDBM_REPLACE overwrites an existing entry. Without it, storing under a key already present
    // would be refused.
    if (gdbm_store(self->handle, k, v, GDBM_REPLACE) < 0) {
        gdbm_set_os_or_library_error(state, "gdbm_store() error");
        return -1;
    }
    return 0;
}

// Unlike subscripting, this checks the handle before the key, so a closed object reports being
// closed whatever the key is. The key goes through from_key, and the library's answer is returned
// directly as the slot's truth value.
int gdbm_contains(TalObject *op, TalObject *key) {
    GdbmObject *self = as_gdbm(op);
    GdbmState *state = gdbm_state_of(op);
    if (!gdbm_check_open(state, self)) {
        return -1;
    }
    datum k;
    if (!dbmdatum::from_key(key, "gdbm", &k)) {
        return -1;
    }
    return gdbm_exists(self->handle, k);
}

// Returns the cached count if there is one, and otherwise counts through the library and remembers
// the answer. The open check comes first, so a count cached before close() is not returned
// afterwards.
Tal_ssize_t gdbm_length(TalObject *op) {
    GdbmObject *self = as_gdbm(op);
    GdbmState *state = gdbm_state_of(op);
    if (!gdbm_check_open(state, self)) {
        return -1;
    }
    if (self->length_cache >= 0) {
        return (Tal_ssize_t)self->length_cache;
    }
    gdbm_count_t count;
    errno = 0;
    if (gdbm_count(self->handle, &count) < 0) {
        gdbm_set_os_or_library_error(state, "gdbm_count() error");
        return -1;
    }
    // The library's count is an unsigned type, so the limit is tested before the casts. A larger
    // value could turn negative, and -1 in particular would look like an error to the caller and
    // like an unknown count in the cache.
    if (count > (gdbm_count_t)TAL_SSIZE_T_MAX) {
        TalErr_SetString(TalExc_OverflowError, "count exceeds TAL_SSIZE_T_MAX");
        return -1;
    }
    self->length_cache = (int64_t)count;
    return (Tal_ssize_t)count;
}

// Answers without a full count. With a known cache of 5 it returns 1 and with 0 it returns 0; with
// -1 it asks for the first key, because one key is enough to prove the database is not empty.
int gdbm_bool(TalObject *op) {
    GdbmObject *self = as_gdbm(op);
    if (!gdbm_check_open(gdbm_state_of(op), self)) {
        return -1;
    }
    if (self->length_cache > 0) {
        return 1;
    }
    if (self->length_cache == 0) {
        return 0;
    }
    datum key = gdbm_firstkey(self->handle);
    if (key.dptr == nullptr) {
        // No first key means a count of exactly 0, so the cache can be filled. When a key is found
        // the cache stays at -1, since the true count is still unknown.
        self->length_cache = 0;
        return 0;
    }
    std::free(key.dptr);
    return 1;
}

// May be called repeatedly: after the first call the handle is null and nothing more happens.
// Clearing it also keeps gdbm_dealloc from closing the same handle again.
TalObject *gdbm_close_method(TalObject *op, TalObject *) {
    GdbmObject *self = as_gdbm(op);
    if (self->handle != nullptr) {
        gdbm_close(self->handle);
        self->handle = nullptr;
    }
    return Tal_NewRef(Tal_None);
}

// The exception details passed on leaving a with block are ignored. The None result is not true,
// so an exception raised inside the block carries on.
TalObject *gdbm_exit(TalObject *op, TalObject *) { return gdbm_close_method(op, nullptr); }

TalObject *gdbm_enter(TalObject *op, TalObject *) { return Tal_NewRef(op); }

// Walks the hash order from the first key and copies each key into a new list. An empty database
// gives an empty list, and a failure part way releases the list and the current key.
TalObject *gdbm_keys(TalObject *op, TalObject *const *, Tal_ssize_t nargs, TalObject *kwnames) {
    GdbmObject *self = as_gdbm(op);
    if (!dbmdatum::no_arguments("keys", nargs, kwnames) || !gdbm_check_open(gdbm_state_of(op), self)) {
        return nullptr;
    }
    TalObject *list = TalList_New(0);
    if (list == nullptr) {
        return nullptr;
    }
    datum key = gdbm_firstkey(self->handle);
    while (key.dptr != nullptr) {
        TalObject *item = TalBytes_FromStringAndSize(key.dptr, key.dsize);
        if (item == nullptr || TalList_Append(list, item) < 0) {
            // The item is null when the copy itself failed and non-null when the append failed, so
            // the release has to accept both.
            Tal_XDECREF(item);
            std::free(key.dptr);
            Tal_DECREF(list);
            return nullptr;
        }
        // The list holds its own reference after the append, so the local one is given up.
        Tal_DECREF(item);
        // The next key is found from the current one, so the current buffer must stay allocated
        // until this call returns. For keys a and b: a is appended, b is fetched using a, a is
        // freed, then b is handled the same way and a null key ends the loop.
        datum next = gdbm_nextkey(self->handle, key);
        std::free(key.dptr);
        key = next;
    }
    return list;
}

TalObject *gdbm_firstkey_method(TalObject *op, TalObject *const *, Tal_ssize_t nargs, TalObject *kwnames) {
    GdbmObject *self = as_gdbm(op);
    if (!dbmdatum::no_arguments("firstkey", nargs, kwnames) || !gdbm_check_open(gdbm_state_of(op), self)) {
        return nullptr;
    }
    datum key = gdbm_firstkey(self->handle);
    return key.dptr == nullptr ? Tal_NewRef(Tal_None) : gdbm_take_bytes(key);
}

TalObject *gdbm_nextkey_method(TalObject *op, TalObject *const *args, Tal_ssize_t nargs, TalObject *kwnames) {
    GdbmObject *self = as_gdbm(op);
    if (!_TalArg_NoKwnames("nextkey", kwnames)) {
        return nullptr;
    }
    const char *data;
    Tal_ssize_t size;
    // The s# format takes a string or bytes-like object and yields a pointer with a length, so
    // keys containing zero bytes keep their full size. The data belongs to the argument and is not
    // freed here, unlike the key the library returns.
    if (!_TalArg_ParseStack(args, nargs, "s#:nextkey", &data, &size)) {
        return nullptr;
    }
    datum key;
    if (!dbmdatum::from_parsed(data, size, &key) || !gdbm_check_open(gdbm_state_of(op), self)) {
        return nullptr;
    }
    datum next = gdbm_nextkey(self->handle, key);
    return next.dptr == nullptr ? Tal_NewRef(Tal_None) : gdbm_take_bytes(next);
}

// Rebuilding the file keeps its entries, so the cached count is left alone.
TalObject *gdbm_reorganize_method(TalObject *op, TalObject *const *, Tal_ssize_t nargs, TalObject *kwnames) {
    GdbmObject *self = as_gdbm(op);
    GdbmState *state = gdbm_state_of(op);
    if (!dbmdatum::no_arguments("reorganize", nargs, kwnames) || !gdbm_check_open(state, self)) {
        return nullptr;
    }
    errno = 0;
    if (gdbm_reorganize(self->handle) < 0) {
        gdbm_set_os_or_library_error(state, "gdbm_reorganize() error");
        return nullptr;
    }
    return Tal_NewRef(Tal_None);
}

TalObject *gdbm_sync_method(TalObject *op, TalObject *const *, Tal_ssize_t nargs, TalObject *kwnames) {
    GdbmObject *self = as_gdbm(op);
    if (!dbmdatum::no_arguments("sync", nargs, kwnames) || !gdbm_check_open(gdbm_state_of(op), self)) {
        return nullptr;
    }
    (void)gdbm_sync(self->handle);
    return Tal_NewRef(Tal_None);
}

// Deletes the entries one at a time. The cache is dropped before the loop, so a failure after some
// deletions leaves the count unknown rather than wrong.
TalObject *gdbm_clear_method(TalObject *op, TalObject *const *, Tal_ssize_t nargs, TalObject *kwnames) {
    GdbmObject *self = as_gdbm(op);
    GdbmState *state = gdbm_state_of(op);
    if (!dbmdatum::no_arguments("clear", nargs, kwnames) || !gdbm_check_open(state, self)) {
        return nullptr;
    }
    self->length_cache = -1;
    for (;;) {
        // Each round starts again from the first key. A deletion can rearrange the hash table, so
        // continuing with the next key from a deleted one could skip entries.
        datum key = gdbm_firstkey(self->handle);
        if (key.dptr == nullptr) {
            break;
        }
        int rc = gdbm_delete(self->handle, key);
        // The result code is saved first so the key buffer is freed on both the success and the
        // failure path.
        std::free(key.dptr);
        if (rc < 0) {
            TalErr_SetString(state->gdbm_error, "cannot delete item from database");
            return nullptr;
        }
    }
    return Tal_NewRef(Tal_None);
}

TalObject *gdbm_get(TalObject *op, TalObject *const *args, Tal_ssize_t nargs) {
    if (!_TalArg_CheckPositional("get", nargs, 1, 2)) {
        return nullptr;
    }
    TalObject *value = gdbm_subscript(op, args[0]);
    // Only a missing key is replaced by the default. Other errors, such as a closed object or an
    // unusable key, reach the caller with the null value.
    if (value == nullptr && TalErr_ExceptionMatches(TalExc_KeyError)) {
        TalErr_Clear();
        return Tal_NewRef(nargs > 1 ? args[1] : Tal_None);
    }
    return value;
}

TalObject *gdbm_setdefault(TalObject *op, TalObject *const *args, Tal_ssize_t nargs) {
    if (!_TalArg_CheckPositional("setdefault", nargs, 1, 2)) {
        return nullptr;
    }
    TalObject *value = gdbm_subscript(op, args[0]);
    // Returns at once in two cases: the key exists, or the lookup failed for a reason other than a
    // missing key. Just the KeyError case goes on to store the default.
    if (value != nullptr || !TalErr_ExceptionMatches(TalExc_KeyError)) {
        return value;
    }
    TalErr_Clear();
    if (gdbm_ass_subscript(op, args[0], nargs > 1 ? args[1] : Tal_None) < 0) {
        return nullptr;
    }
    // Reads the entry back rather than returning the argument, so the result is bytes just as an
    // ordinary lookup gives. A default of the string "x" comes back as b"x".
    return gdbm_subscript(op, args[0]);
}

// Instances hold a reference to their heap-allocated type, which is the one object reference the
// collector has to see here. The handle is not an object.
int gdbm_traverse(TalObject *op, visitproc visit, void *arg) {
    Tal_VISIT(Tal_TYPE(op));
    return 0;
}

void gdbm_dealloc(TalObject *op) {
    GdbmObject *self = as_gdbm(op);
    // The type is saved before the memory is freed, because its reference can be dropped only
    // after tp_free and the object can no longer be read by then. Untracking comes first so the
    // collector does not visit a half-destroyed object.
    TalTypeObject *type = Tal_TYPE(op);
    TalObject_GC_UnTrack(op);
    if (self->handle != nullptr) {
        gdbm_close(self->handle);
        self->handle = nullptr;
    }
    type->tp_free(op);
    Tal_DECREF(type);
}

// The cast through a plain function pointer lets the four-argument functions fit the table's
// pointer type. The flags must match that signature, and they also hand over nargs and kwnames, so
// each function has to reject unwanted arguments itself.
#define GDBM_NOARGS_METHOD(fn) (TalCFunction)(void (*)(void))(fn), METH_FASTCALL | METH_KEYWORDS

TalMethodDef gdbm_methods[] = {
    {"close", gdbm_close_method, METH_NOARGS, "close($self, /)\n--\n\nClose the database."},
    {"keys", GDBM_NOARGS_METHOD(gdbm_keys), "keys($self, /)\n--\n\nGet a list of all keys in the database."},
    {"firstkey", GDBM_NOARGS_METHOD(gdbm_firstkey_method),
     "firstkey($self, /)\n--\n\nReturn the starting key for the traversal.\n\n"
     "It's possible to loop over every key in the database using this method\n"
     "and the nextkey() method.  The traversal is ordered by GDBM's internal\n"
     "hash values, and won't be sorted by the key values."},
    {"nextkey", GDBM_NOARGS_METHOD(gdbm_nextkey_method),
     "nextkey($self, key, /)\n--\n\nReturns the key that follows key in the traversal.\n\n"
     "The following code prints every key in the database db, without having\n"
     "to create a list in memory that contains them all:\n\n"
     "      k = db.firstkey()\n      while k is not None:\n          print(k)\n          k = db.nextkey(k)"},
    {"reorganize", GDBM_NOARGS_METHOD(gdbm_reorganize_method),
     "reorganize($self, /)\n--\n\nReorganize the database.\n\n"
     "If you have carried out a lot of deletions and would like to shrink\n"
     "the space used by the GDBM file, this routine will reorganize the\n"
     "database.  GDBM will not shorten the length of a database file except\n"
     "by using this reorganization; otherwise, deleted file space will be\n"
     "kept and reused as new (key,value) pairs are added."},
    {"sync", GDBM_NOARGS_METHOD(gdbm_sync_method),
     "sync($self, /)\n--\n\nFlush the database to the disk file.\n\n"
     "When the database has been opened in fast mode, this method forces\n"
     "any unwritten data to be written to the disk."},
    {"get", (TalCFunction)(void (*)(void))gdbm_get, METH_FASTCALL,
     "get($self, key, default=None, /)\n--\n\nGet the value for key, or default if not present."},
    {"setdefault", (TalCFunction)(void (*)(void))gdbm_setdefault, METH_FASTCALL,
     "setdefault($self, key, default=None, /)\n--\n\n"
     "Get value for key, or set it to default and return default if not present."},
    {"clear", GDBM_NOARGS_METHOD(gdbm_clear_method), "clear($self, /)\n--\n\nRemove all items from the database."},
    {"__enter__", gdbm_enter, METH_NOARGS, nullptr},
    {"__exit__", gdbm_exit, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

#undef GDBM_NOARGS_METHOD

const char gdbm_type_doc[] = "This object represents a GDBM database.\n"
                             "GDBM objects behave like mappings (dictionaries), except that keys and\n"
                             "values are always immutable bytes-like objects or strings.  Printing\n"
                             "a GDBM object doesn't print the keys and values, and the items() and\n"
                             "values() methods are not supported.\n\n"
                             "GDBM objects also support additional operations such as firstkey,\n"
                             "nextkey, reorganize, and sync.";

// There is no clear slot, as an instance owns no object references besides its type. Assignment
// and deletion share the mp_ass_subscript entry.
TalType_Slot gdbm_type_slots[] = {
    {Tal_tp_dealloc, (void *)gdbm_dealloc},
    {Tal_tp_traverse, (void *)gdbm_traverse},
    {Tal_tp_methods, gdbm_methods},
    {Tal_sq_contains, (void *)gdbm_contains},
    {Tal_mp_length, (void *)gdbm_length},
    {Tal_mp_subscript, (void *)gdbm_subscript},
    {Tal_mp_ass_subscript, (void *)gdbm_ass_subscript},
    {Tal_nb_bool, (void *)gdbm_bool},
    {Tal_tp_doc, (void *)gdbm_type_doc},
    {0, nullptr},
};

// Direct instantiation is disallowed, so objects come from open(), which fills in the fields the
// methods depend on. The GC flag must stay paired with the traverse slot and with the GC
// allocation used there.
TalType_Spec gdbm_type_spec = {
    "_gdbm.gdbm",
    sizeof(GdbmObject),
    0,
    Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_DISALLOW_INSTANTIATION | Tal_TPFLAGS_IMMUTABLETYPE,
    gdbm_type_slots,
};

struct FlagLetter {
    char letter;
    int flag;
};

// Exactly one of these is chosen by the first flag character. The extras below are separate bits
// that are combined with it.
const FlagLetter kOpenModes[] = {{'r', GDBM_READER}, {'w', GDBM_WRITER}, {'c', GDBM_WRCREAT}, {'n', GDBM_NEWDB}};
const FlagLetter kOpenExtras[] = {{'f', GDBM_FAST}, {'s', GDBM_SYNC}, {'u', GDBM_NOLOCK}};

}  // namespace

/*[parser declaration]
module _gdbm
[end of parser declaration]*/

#include "clinic/_gdbmmodule.cpp.h"

/*[parser declaration]
_gdbm.open
    filename: object
    flags: str = "r"
    mode: int(c_default="0666") = 0o666
    /
Open a dbm database and return a dbm object.

The filename argument is the name of the database file.

The optional flags argument can be 'r' (to open an existing database
for reading only -- default), 'w' (to open an existing database for
reading and writing), 'c' (which creates the database if it doesn't
exist), or 'n' (which always creates a new empty database).

Some versions of gdbm support additional flags which must be
appended to one of the flags described above.  The module constant
'open_flags' is a string of valid additional flags.  The 'f' flag
opens the database in fast mode; altered data will not automatically
be written to the disk after every change.  This results in faster
writes to the database, but may result in an inconsistent database
if the program crashes while the database is still open.  Use the
sync() method to force any unwritten data to be written to the disk.
The 's' flag causes all database operations to be synchronized to
disk.  The 'u' flag disables locking of the database file.

The optional mode argument is the Unix mode of the file, used only
when the database has to be created.  It defaults to octal 0o666.
[end of parser declaration]*/
static TalObject *_gdbm_open_impl(TalObject *module, TalObject *filename, const char *flags, int mode) {
    GdbmState *state = gdbm_state_of_module(module);
    // Starts at -1 rather than 0 because GDBM_READER is itself 0, so 0 could not mean that no mode
    // was found.
    int open_flags = -1;
    for (const FlagLetter &m : kOpenModes) {
        if (flags[0] == m.letter) {
            open_flags = m.flag;
        }
    }
    // An empty flags string also ends here, because its terminator matches no mode. That makes it
    // valid for the loop below to start at the second character.
    if (open_flags < 0) {
        TalErr_SetString(state->gdbm_error, "First flag must be one of 'r', 'w', 'c' or 'n'");
        return nullptr;
    }
    // For "cf" the result is GDBM_WRCREAT combined with GDBM_FAST, and repeating an extra changes
    // nothing. A second mode letter, as in "rw", is rejected because it is not among the extras.
    for (const char *p = flags + 1; *p != '\0'; p++) {
        int extra = -1;
        for (const FlagLetter &e : kOpenExtras) {
            if (*p == e.letter) {
                extra = e.flag;
            }
        }
        if (extra < 0) {
            // The cast keeps a byte above 127 from being passed as a negative number where char is
            // signed.
            TalErr_Format(state->gdbm_error, "Flag '%c' is not supported.", (unsigned char)*p);
            return nullptr;
        }
        open_flags |= extra;
    }
    TalObject *path = nullptr;
    // On success path holds a new bytes object, which each later exit has to release.
    if (!TalUnicode_FSConverter(filename, &path)) {
        return nullptr;
    }
    // The library takes a C string and would stop at the first zero byte. A path of a, zero, b has
    // size 3 but a strlen of 1, so it is refused instead of opening a file named a.
    if (std::strlen(TalBytes_AS_STRING(path)) != (size_t)TalBytes_GET_SIZE(path)) {
        Tal_DECREF(path);
        TalErr_SetString(TalExc_ValueError, "embedded null character");
        return nullptr;
    }
    GdbmObject *self = TalObject_GC_New(GdbmObject, state->gdbm_type);
    if (self == nullptr) {
        Tal_DECREF(path);
        return nullptr;
    }
    // The allocation does not set these fields, and releasing the object runs gdbm_dealloc, which
    // reads the handle. Both therefore get valid values before anything can fail.
    self->length_cache = -1;
    self->handle = nullptr;
    TalObject_GC_Track((TalObject *)self);
    errno = 0;
    // A block size of 0 leaves the choice to the library, and the null last argument means no
    // custom handler for fatal errors.
    self->handle = gdbm_open(TalBytes_AS_STRING(path), 0, open_flags, mode, nullptr);
    if (self->handle == nullptr) {
        // The error is raised before the references are dropped, since the cleanup could change
        // errno. An operating-system error names the file the caller passed, and otherwise the
        // library's own text is used.
        if (errno != 0) {
            TalErr_SetFromErrnoWithFilenameObject(state->gdbm_error, filename);
        } else {
            gdbm_set_error(state, "gdbm_open() error");
        }
        Tal_DECREF(path);
        // Frees the object through gdbm_dealloc, which skips the close because the handle is null.
        Tal_DECREF(self);
        return nullptr;
    }
    Tal_DECREF(path);
    return (TalObject *)self;
}

namespace {

// clang-format off
TalMethodDef gdbm_module_methods[] = {
    _GDBM_OPEN_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

int gdbm_exec(TalObject *module) {
    // Fills the state in stages and returns -1 at the first failure. What was already stored stays
    // in the state, where gdbm_module_clear can release it.
    GdbmState *state = gdbm_state_of_module(module);
    state->gdbm_type = (TalTypeObject *)TalType_FromModuleAndSpec(module, &gdbm_type_spec, nullptr);
    if (state->gdbm_type == nullptr) {
        return -1;
    }
    // Deriving from OSError suits the errno-based errors raised above, and callers can catch
    // either class.
    state->gdbm_error = TalErr_NewException("_gdbm.error", TalExc_OSError, nullptr);
    if (state->gdbm_error == nullptr || TalModule_AddObjectRef(module, "error", state->gdbm_error) < 0) {
        return -1;
    }
    // Lists the letters of both kOpenModes and kOpenExtras, so a change to either table needs the
    // same change here.
    if (TalModule_AddStringConstant(module, "open_flags", "rwcnfsu") < 0) {
        return -1;
    }
    TalObject *version = Tal_BuildValue("(iii)", GDBM_VERSION_MAJOR, GDBM_VERSION_MINOR, GDBM_VERSION_PATCH);
    if (version == nullptr) {
        return -1;
    }
    int rc = TalModule_AddObjectRef(module, "_GDBM_VERSION", version);
    // The module takes its own reference when the value is added, so the local one is dropped
    // whether or not that succeeded.
    Tal_DECREF(version);
    return rc;
}

int gdbm_module_traverse(TalObject *module, visitproc visit, void *arg) {
    GdbmState *state = gdbm_state_of_module(module);
    Tal_VISIT(state->gdbm_type);
    Tal_VISIT(state->gdbm_error);
    return 0;
}

// Each field becomes null as it is released, so running this again from gdbm_module_free does no
// harm.
int gdbm_module_clear(TalObject *module) {
    GdbmState *state = gdbm_state_of_module(module);
    Tal_CLEAR(state->gdbm_type);
    Tal_CLEAR(state->gdbm_error);
    return 0;
}

void gdbm_module_free(void *module) { (void)gdbm_module_clear(static_cast<TalObject *>(module)); }

// The type and error are kept in module state rather than in globals, which lets each interpreter
// have its own pair.
TalModuleDef_Slot gdbm_slots[] = {
    {Tal_mod_exec, reinterpret_cast<void *>(gdbm_exec)},
    {Tal_mod_multiple_interpreters, Tal_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Tal_mod_gil, Tal_MOD_GIL_NOT_USED},
    {0, nullptr},
};

const char gdbm_module_doc[] = "This module provides an interface to the GNU DBM (GDBM) library.\n\n"
                               "This module is quite similar to the dbm module, but uses GDBM instead to\n"
                               "provide some additional functionality.  Please note that the file formats\n"
                               "created by GDBM and dbm are incompatible.\n\n"
                               "GDBM objects behave like mappings (dictionaries), except that keys and\n"
                               "values are always immutable bytes-like objects or strings.  Printing\n"
                               "a GDBM object doesn't print the keys and values, and the items() and\n"
                               "values() methods are not supported.";

TalModuleDef gdbm_module = {
    TalModuleDef_HEAD_INIT, "_gdbm",    gdbm_module_doc,      sizeof(GdbmState),
    gdbm_module_methods,    gdbm_slots, gdbm_module_traverse, gdbm_module_clear,
    gdbm_module_free,
};

}  // namespace

// Returns just the definition. The type, error and constants are created later, when the import
// machinery runs gdbm_exec on the new module.
TAL_MODINIT_FUNC TalInit__gdbm(void) { return TalModuleDef_Init(&gdbm_module); }
