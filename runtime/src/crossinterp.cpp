/* Cross-interpreter data: objects captured in one interpreter as plain
   data (raw memory, readable from any interpreter) and rebuilt as new
   objects in another; visits that run code in another interpreter and
   bring values and exception snapshots back.

   A record holds the shared data, the source object (a reference owned by
   the interpreter that made the record), that interpreter's id and the
   functions that rebuild the object and free the data. Releasing a record
   always happens in its owner, through a pending call when the caller is
   another interpreter. None, bools, floats and ints that fit a word cross
   inline in the record, bytes as a raw copy, other ints and str as
   marshal bytes, tuples as a block of item records, code as marshal bytes
   and functions without free variables as their code, rebuilt over the
   receiver's __main__; with the full fallback anything pickle can write
   crosses as pickle bytes. Classes may register their own capture
   function, per interpreter. */
#include "internal/state.h"
#include "internal/exceptions.h"
#include "internal/opcodes.h"

#include <cstring>
#include <string>
#include <vector>

// Moves values between interpreters through records that one side fills and the other reads.
// capture picks the form for an object, _TalXIData_NewObject rebuilds it in the current
// interpreter and release_in_owner disposes of the record. A session builds on this: _TalXI_Enter
// captures the updates in the caller, switches and binds them in the visited __main__;
// _TalXI_Preserve captures results there; _TalXI_Exit switches back and rebuilds them. The class
// registry and the chain of waiting releases are kept per interpreter, while the not-shareable
// error type is one for the process.
struct _tal_xi_class {
    struct _tal_xi_class *next;
    TalTypeObject *cls; /* strong reference, owned by the interpreter */
    // Fills the record for an instance and returns nonzero on failure; capture raises the
    // not-shareable error if the function set none.
    xidatafunc getdata;
};

// Carries a failure out of a visit as plain C++ data, so it refers to no object of the visited
// interpreter. A nonzero code makes _TalXI_Exit report the visit as failed.
struct _xi_failure {
    int code;
    std::string msg;
};

// An exception reduced to text in raw memory, so it can still be read after the switch back.
// _TalXI_NewExcInfo fills every field or fails as a whole; text that cannot be read becomes an
// empty string, not null.
struct _excinfo {
    char *type_name;
    char *type_qualname;
    char *type_module;
    char *msg;
    char *errdisplay;
};

namespace {

// Made on first use by _TalXIData_GetNotShareableErrorType and then kept, so the same type is
// raised and recognised in each interpreter.
TalObject *not_shareable_error = nullptr;

/* ---- raw copies ------------------------------------------------------------------ */

char *raw_strdup(const std::string &text) {
    // Raw memory is tied to no interpreter, so the copy may be freed from another one. Null means
    // out of memory with no exception set; _TalXI_NewExcInfo raises it.
    auto *copy = static_cast<char *>(TalMem_RawMalloc(text.size() + 1));
    if (copy != nullptr) memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

/* A block of bytes in raw memory: length, then the bytes. */
struct RawBytes {
    Tal_ssize_t size;
    // Declared with one element but allocated longer: the contents run on from here for size
    // bytes.
    char bytes[1];
};

RawBytes *raw_bytes_copy(TalObject *bytes) {
    Tal_ssize_t n = TalBytes_GET_SIZE(bytes);
    auto *block = static_cast<RawBytes *>(TalMem_RawMalloc(offsetof(RawBytes, bytes) + (size_t)n + 1));
    if (block == nullptr) {
        TalErr_NoMemory();
        return nullptr;
    }
    block->size = n;
    memcpy(block->bytes, TalBytes_AS_STRING(bytes), (size_t)n);
    return block;
}

/* Small values cross inline: the record's data word is the value itself
   (an int that fits in a word, a float's bits, None or a bool), with
   nothing to free, so capturing and releasing them touches no memory. */
TalObject *new_inline_int(_TalXIData_t *data) { return TalLong_FromLongLong((long long)(intptr_t)data->data); }

TalObject *new_inline_float(_TalXIData_t *data) {
    double value;
    // The bits are copied, not converted from an integer, so -0.0 keeps its sign and infinities
    // and NaN survive.
    memcpy(&value, &data->data, sizeof value);
    return TalFloat_FromDouble(value);
}

TalObject *new_inline_none(_TalXIData_t *) { return Tal_NewRef(Tal_None); }

TalObject *new_inline_bool(_TalXIData_t *data) { return TalBool_FromLong(data->data != nullptr); }

// The rebuild function is compared as well, because a registered class could also leave free and
// obj null while its data still means something else.
bool is_inline(const _TalXIData_t *data) {
    return data->free == nullptr && data->obj == nullptr &&
           (data->new_object == new_inline_int || data->new_object == new_inline_float ||
            data->new_object == new_inline_none || data->new_object == new_inline_bool);
}

void init_inline(_TalXIData_t *data, void *word, xid_newobjfunc new_object) {
    _TalXIData_Init(data, _TalInterpreterState_GET(), word, nullptr, new_object);
}

/* Bytes cross as a raw copy of their contents. */
TalObject *new_bytes(_TalXIData_t *data) {
    auto *block = static_cast<RawBytes *>(data->data);
    return TalBytes_FromStringAndSize(block->bytes, block->size);
}

/* The compact forms; 0 when done, 1 when the object needs marshal bytes. */
int compact_capture(TalObject *obj, _TalXIData_t *data) {
    if (obj == Tal_None) {
        init_inline(data, nullptr, new_inline_none);
    } else if (TalBool_Check(obj)) {
        init_inline(data, obj == Tal_True ? (void *)1 : nullptr, new_inline_bool);
    } else if (TalLong_CheckExact(obj)) {
        // The overflow flag decides, not the value: 2**63 - 1 crosses inline, while 2**63 sets the
        // flag and is left to marshal. The record has not been written when 1 is returned.
        int overflow = 0;
        long long value = TalLong_AsLongLongAndOverflow(obj, &overflow);
        static_assert(sizeof(long long) == sizeof(void *), "an int must fit the data word");
        if (overflow != 0) return 1;
        init_inline(data, (void *)(intptr_t)value, new_inline_int);
    } else if (TalFloat_CheckExact(obj)) {
        double value = TalFloat_AS_DOUBLE(obj);
        void *word = nullptr;
        static_assert(sizeof value == sizeof word, "a float must fit the data word");
        // For 0.0 the bits are all zero, so the data pointer is null. Releasing then finds nothing
        // to do, and new_inline_float still rebuilds 0.0 from it.
        memcpy(&word, &value, sizeof value);
        init_inline(data, word, new_inline_float);
    } else if (TalBytes_CheckExact(obj)) {
        RawBytes *block = raw_bytes_copy(obj);
        if (block == nullptr) return -1;
        _TalXIData_Init(data, _TalInterpreterState_GET(), block, nullptr, new_bytes);
        data->free = TalMem_RawFree;
    } else {
        // Among the scalar kinds only str comes this far.
        return 1;
    }
    return 0;
}

/* ---- releasing in the owner ---------------------------------------------------------- */

struct PendingRelease {
    void *data;
    xid_freefunc free;
    TalObject *obj;
    PendingRelease *next; /* in the owner's chain of waiting releases */
};

// Must run where obj belongs, since it drops an object reference. The data is freed while obj is
// still alive, in case the one refers to the other.
void release_now(PendingRelease *r) {
    if (r->free != nullptr && r->data != nullptr) r->free(r->data);
    Tal_XDECREF(r->obj);
}

/* Runs the releases that found the interpreter's pending queue full. */
void run_waiting_releases(TalInterpreterState *interp) {
    // Dropping an object can run code that adds to the chain again, so the loop ends only when it
    // finds the chain empty.
    for (;;) {
        pthread_mutex_lock(&interp->pending_mutex);
        auto *r = static_cast<PendingRelease *>(interp->xi_releases);
        // The whole chain is taken under the mutex and run after it is unlocked; a release that
        // queued another one while the mutex was held could deadlock.
        interp->xi_releases = nullptr;
        pthread_mutex_unlock(&interp->pending_mutex);
        if (r == nullptr) return;
        while (r != nullptr) {
            // Read before the node is freed below.
            PendingRelease *next = r->next;
            release_now(r);
            TalMem_RawFree(r);
            r = next;
        }
    }
}

/* A queued release; it also runs those that are waiting. */
int run_queued_release(void *arg) {
    // arg is not freed here, because it was queued with _Tal_PENDING_RAWFREE; nodes of the waiting
    // chain are freed by run_waiting_releases itself.
    release_now(static_cast<PendingRelease *>(arg));
    run_waiting_releases(_TalInterpreterState_GET());
    return 0;
}

// Queued as a mere wake-up for the chain: if an earlier call has already emptied it, this one does
// nothing.
int run_waiting_releases_call(void *) {
    run_waiting_releases(_TalInterpreterState_GET());
    return 0;
}

void tuple_block_free(void *raw);

/* Data copied into raw memory, with no source object kept, needs nothing
   of its owner: it is freed wherever it is released (the items of a tuple
   block each go their own way). */
bool releasable_anywhere(const PendingRelease &r) {
    // The free function of a registered class is not among these, so its data goes back to the
    // owner even when no source object is kept.
    return r.obj == nullptr && (r.free == nullptr || r.free == TalMem_RawFree || r.free == tuple_block_free);
}

/* Frees the data and drops the source object where they belong. 0, or -1
   with InterpreterNotFoundError when the owner is gone (the raw data is
   freed all the same). */
int release_in_owner(_TalXIData_t *data) {
    // Tested before the owner is looked up, so a record with nothing to free is released with no
    // error even when its interpreter has ended.
    if ((data->data == nullptr && data->obj == nullptr) || is_inline(data)) {
        data->data = nullptr;  // an inline value owns nothing, wherever its owner is
        return 0;
    }
    TalInterpreterState *current = _TalInterpreterState_GET();
    // The record is emptied before any release code runs, so a second release of it finds nothing
    // and returns 0.
    PendingRelease r = {data->data, data->free, data->obj, nullptr};
    data->data = nullptr;
    data->obj = nullptr;
    // An id of -1 marks a record with no owner, such as one initialised with a null interpreter,
    // and is released on the spot.
    if (data->interpid < 0 || data->interpid == current->id) {
        release_now(&r);
        return 0;
    }
    TalInterpreterState *owner = _TalInterpreterState_LookUpID(data->interpid);
    if (owner == nullptr) {
        if (r.free != nullptr && r.data != nullptr) r.free(r.data);
        return -1;
    }
    if (releasable_anywhere(r)) {
        release_now(&r);
        return 0;
    }
    // The owner runs the release after this function has returned, so r is copied from the stack
    // into raw memory.
    auto *queued = static_cast<PendingRelease *>(TalMem_RawMalloc(sizeof(PendingRelease)));
    if (queued == nullptr) {
        TalErr_NoMemory();
        return -1;
    }
    *queued = r;
    if (_TalEval_AddPendingCall(owner, run_queued_release, queued, _Tal_PENDING_RAWFREE) !=
        _Tal_ADD_PENDING_SUCCESS) {
        /* The owner's queue is full, and the owner may be idle: waiting for
           room could wait forever. The release joins the owner's chain,
           which its next queued release (or this call) runs. */
        pthread_mutex_lock(&owner->pending_mutex);
        queued->next = static_cast<PendingRelease *>(owner->xi_releases);
        owner->xi_releases = queued;
        pthread_mutex_unlock(&owner->pending_mutex);
        (void)_TalEval_AddPendingCall(owner, run_waiting_releases_call, nullptr, 0);
    }
    return 0;
}

}  // namespace

/* Runs what waits in the chain, when an interpreter ends (state.cpp). */
extern "C" void _TalXI_RunWaitingReleases(TalInterpreterState *interp) { run_waiting_releases(interp); }

namespace {

/* ---- the built-in kinds ---------------------------------------------------------------- */

TalObject *new_from_marshal(_TalXIData_t *data) {
    auto *block = static_cast<RawBytes *>(data->data);
    // The size is passed explicitly because marshal data may contain zero bytes.
    return TalMarshal_ReadObjectFromString(block->bytes, block->size);
}

/* The data is a copy: the source object is not kept. */
int init_marshal_data(_TalXIData_t *data, TalObject *bytes, xid_newobjfunc new_object) {
    // The caller can drop bytes right after this call. The marshal, function and pickle forms all
    // store this layout and differ in the rebuild function.
    RawBytes *block = raw_bytes_copy(bytes);
    if (block == nullptr) return -1;
    _TalXIData_Init(data, _TalInterpreterState_GET(), block, nullptr, new_object);
    data->free = TalMem_RawFree;
    return 0;
}

int marshal_capture(TalObject *obj, _TalXIData_t *data, xid_newobjfunc new_object) {
    TalObject *bytes = TalMarshal_WriteObjectToString(obj, 4);
    if (bytes == nullptr) return -1;
    int rc = init_marshal_data(data, bytes, new_object);
    Tal_DECREF(bytes);
    return rc;
}

// Apart from bool, which cannot be subclassed, the types must match exactly: an instance of a
// subclass of int would come out as a plain int, so it is left to the later cases of capture.
bool is_scalar_kind(TalObject *obj) {
    return obj == Tal_None || TalBool_Check(obj) || TalLong_CheckExact(obj) || TalFloat_CheckExact(obj) ||
           TalUnicode_CheckExact(obj) || TalBytes_CheckExact(obj);
}

/* A tuple crosses as its length and one record per item. */
struct TupleBlock {
    Tal_ssize_t n;
    // Allocated by tuple_capture with room for each item; the first n records are filled.
    _TalXIData_t items[1];
};

void tuple_block_free(void *raw) {
    auto *block = static_cast<TupleBlock *>(raw);
    TalObject *exc = TalErr_GetRaisedException(); /* a failed capture's error stays */
    // Each record may have its own free function and source object, so they are released one by
    // one, and a failure for one does not keep the rest from being released.
    for (Tal_ssize_t i = 0; i < block->n; i++) {
        release_in_owner(&block->items[i]);
        TalErr_Clear();
    }
    TalMem_RawFree(block);
    TalErr_SetRaisedException(exc);
}

TalObject *new_tuple(_TalXIData_t *data) {
    auto *block = static_cast<TupleBlock *>(data->data);
    TalObject *tuple = TalTuple_New(block->n);
    if (tuple == nullptr) return nullptr;
    for (Tal_ssize_t i = 0; i < block->n; i++) {
        TalObject *item = _TalXIData_NewObject(&block->items[i]);
        if (item == nullptr) {
            // Slots not yet filled are null, so dropping the tuple releases just the items rebuilt
            // so far.
            Tal_DECREF(tuple);
            return nullptr;
        }
        TalTuple_SET_ITEM(tuple, i, item);
    }
    return tuple;
}

int capture(TalThreadState *tstate, TalObject *obj, int fallback, _TalXIData_t *data);

int tuple_capture(TalThreadState *tstate, TalObject *obj, int fallback, _TalXIData_t *data) {
    Tal_ssize_t n = TalTuple_GET_SIZE(obj);
    // The struct declares one record, so an empty tuple still gets room for one; three items get
    // the header and three records.
    size_t size = offsetof(TupleBlock, items) + sizeof(_TalXIData_t) * (size_t)(n > 0 ? n : 1);
    auto *block = static_cast<TupleBlock *>(TalMem_RawCalloc(1, size));
    if (block == nullptr) {
        TalErr_NoMemory();
        return -1;
    }
    for (Tal_ssize_t i = 0; i < n; i++) {
        // Nested tuples come back here through capture, so the guard turns very deep nesting into
        // a RecursionError before the C stack runs out.
        if (Tal_EnterRecursiveCall(" while sharing a tuple") < 0) {
            block->n = i;
            tuple_block_free(block);
            return -1;
        }
        int rc = capture(tstate, TalTuple_GET_ITEM(obj, i), fallback, &block->items[i]);
        Tal_LeaveRecursiveCall();
        if (rc < 0) {
            // n is set to the number of finished records before the block is freed: a failure at
            // index 2 gives 2, so items 0 and 1 are released and the unfinished record is left
            // alone.
            block->n = i;
            tuple_block_free(block);
            return -1;
        }
    }
    block->n = n;
    _TalXIData_Init(data, tstate->interp, block, nullptr, new_tuple);  // the items are copies
    data->free = tuple_block_free;
    return 0;
}

// Finds the nearest registered class in method resolution order. With A registered and its
// subclass B not, a B uses A's function; once B is registered too, its own entry wins.
xidatafunc lookup_class(TalInterpreterState *interp, TalTypeObject *type) {
    for (_tal_xi_class *c = interp->xi_classes; c != nullptr; c = c->next) {
        if (c->cls == type) return c->getdata;
    }
    // Entry 0 of the mro is the type itself, which has just been tried, so the walk starts at 1.
    TalObject *mro = type->tp_mro;
    for (Tal_ssize_t i = 1; mro != nullptr && i < TalTuple_GET_SIZE(mro); i++) {
        auto *base = (TalTypeObject *)TalTuple_GET_ITEM(mro, i);
        for (_tal_xi_class *c = interp->xi_classes; c != nullptr; c = c->next) {
            if (c->cls == base) return c->getdata;
        }
    }
    return nullptr;
}

void set_not_shareable(TalThreadState *tstate, TalObject *obj) {
    _TalXIData_FormatNotShareableError(tstate, "%S does not support cross-interpreter data",
                                       (TalObject *)Tal_TYPE(obj));
}

/* Raises the not-shareable error with the pending exception as its cause. */
void not_shareable_from_cause(TalThreadState *tstate, TalObject *obj) {
    // Taken first, because raising the new error would otherwise replace it and the cause would be
    // lost.
    TalObject *cause = TalErr_GetRaisedException();
    set_not_shareable(tstate, obj);
    if (cause != nullptr) {
        TalObject *exc = TalErr_GetRaisedException();
        TalException_SetCause(exc, cause);
        TalErr_SetRaisedException(exc);
    }
}

int capture(TalThreadState *tstate, TalObject *obj, int fallback, _TalXIData_t *data) {
    // The record may be uninitialised stack memory, as in _TalObject_CheckXIData, so it is emptied
    // and marked as having no owner before a capture function sees it.
    memset(data, 0, sizeof *data);
    data->interpid = -1;
    // Registered classes come before the built-in kinds, and a failure here is final, whatever the
    // fallback. Registering int, for example, also takes over True, since int is a base of bool.
    if (xidatafunc getdata = lookup_class(tstate->interp, Tal_TYPE(obj))) {
        int rc = getdata(tstate, obj, data);
        if (rc != 0 && !TalErr_Occurred()) {
            set_not_shareable(tstate, obj);
        }
        return rc != 0 ? -1 : 0;
    }
    if (is_scalar_kind(obj)) {
        int rc = compact_capture(obj, data);
        // 0 and -1 are final results; only 1 moves on to marshal.
        if (rc <= 0) return rc;
        return marshal_capture(obj, data, new_from_marshal);
    }
    if (TalTuple_CheckExact(obj)) {
        return tuple_capture(tstate, obj, fallback, data);
    }
    if (fallback == _TalXIDATA_FULL_FALLBACK) {
        if (TalFunction_Check(obj)) {
            if (_TalFunction_GetXIData(tstate, obj, data) == 0) return 0;
            // A function with free variables is refused by the code form, but pickle may still
            // carry it by module and name, so this error is dropped and the next form tried.
            TalErr_Clear();
        }
        if (_TalPickle_GetXIData(tstate, obj, data) == 0) return 0;
        // The pickle error is kept as the cause, where _TalXI_UnwrapNotShareableError can find it.
        not_shareable_from_cause(tstate, obj);
        return -1;
    }
    set_not_shareable(tstate, obj);
    return -1;
}

/* ---- functions, code and scripts ----------------------------------------------------------- */

TalObject *new_function(_TalXIData_t *data) {
    TalObject *code = new_from_marshal(data);
    if (code == nullptr) return nullptr;
    TalObject *main = TalImport_AddModuleRef("__main__");
    if (main == nullptr) {
        Tal_DECREF(code);
        return nullptr;
    }
    // The globals are the receiver's __main__, so names used by the function are looked up there
    // and not in the module that defined it.
    TalObject *func = TalFunction_New(code, TalModule_GetDict(main));
    Tal_DECREF(main);
    Tal_DECREF(code);
    return func;
}

// Positional-only parameters are counted in co_argcount, so they need no test of their own.
bool code_has_parameters(TalCodeObject *co) {
    return co->co_argcount != 0 || co->co_kwonlyargcount != 0 ||
           (co->co_flags & (TAL_CO_VARARGS | TAL_CO_VARKEYWORDS));
}

/* The code of a script: a str (compiled here, so that a syntax error shows
   in the sender), a code object or a function; none may take parameters. */
TalObject *script_code(TalThreadState *tstate, TalObject *obj, bool pure) {
    if (TalUnicode_Check(obj)) {
        const char *text = TalUnicode_AsUTF8(obj);
        return text != nullptr ? Tal_CompileString(text, "<string>", Tal_file_input) : nullptr;
    }
    // code stays borrowed until the last line takes a reference, so the error returns have nothing
    // to release. With pure set, a function is turned away like any unsupported object.
    TalObject *code = nullptr;
    if (TalCode_Check(obj)) {
        code = obj;
    } else if (!pure && TalFunction_Check(obj)) {
        if (TalFunction_GetClosure(obj) != nullptr) {
            _TalXIData_FormatNotShareableError(tstate, "functions with free variables are not supported");
            return nullptr;
        }
        code = TalFunction_GetCode(obj);
    } else {
        _TalXIData_FormatNotShareableError(tstate, "unsupported script %R", obj);
        return nullptr;
    }
    // A str has already returned: code compiled as a module has neither parameters nor free
    // variables, so these checks concern objects handed in ready-made.
    auto *co = (TalCodeObject *)code;
    if (code_has_parameters(co)) {
        _TalXIData_FormatNotShareableError(tstate, "code with parameters not supported");
        return nullptr;
    }
    if (co->co_nfreevars != 0) {
        _TalXIData_FormatNotShareableError(tstate, "code with free variables not supported");
        return nullptr;
    }
    return Tal_NewRef(code);
}

int script_capture(TalThreadState *tstate, TalObject *obj, _TalXIData_t *data, bool pure) {
    // script_code can fail before the record is filled; a zeroed record has no data and no object,
    // so releasing it then does nothing.
    memset(data, 0, sizeof *data);
    TalObject *code = script_code(tstate, obj, pure);
    if (code == nullptr) return -1;
    int rc = marshal_capture(code, data, new_from_marshal);
    Tal_DECREF(code);
    return rc;
}

/* ---- snapshots ------------------------------------------------------------------------------ */

std::string attr_text(TalObject *obj, const char *name) {
    // Does not fail: an attribute that is missing, is not a str or cannot be encoded gives an
    // empty string, so a snapshot can be completed even for an unusual class.
    TalObject *value = TalObject_GetAttrString(obj, name);
    std::string out;
    if (value != nullptr && TalUnicode_Check(value)) {
        const char *s = TalUnicode_AsUTF8(value);
        if (s != nullptr) out = s;
    }
    Tal_XDECREF(value);
    TalErr_Clear();
    return out;
}

std::string str_text(TalObject *obj) {
    TalObject *s = TalObject_Str(obj);
    std::string out;
    if (s != nullptr) {
        const char *t = TalUnicode_AsUTF8(s);
        if (t != nullptr) out = t;
    }
    Tal_XDECREF(s);
    // This also drops an exception that was pending on entry, so callers take theirs out first.
    TalErr_Clear();
    return out;
}

int ns_set(TalObject *ns, const char *name, const char *text) {
    if (text == nullptr) return TalObject_SetAttrString(ns, name, Tal_None);
    TalObject *value = TalUnicode_FromString(text);
    if (value == nullptr) return -1;
    int rc = TalObject_SetAttrString(ns, name, value);
    Tal_DECREF(value);
    return rc;
}

/* Captures the pending exception as a snapshot and clears it. */
_TalXI_excinfo *take_excinfo(void) {
    // Has to run in the interpreter that raised, since it calls str() on the exception. Null means
    // that nothing was pending or that the snapshot failed; either way no exception is left set.
    TalObject *exc = TalErr_GetRaisedException();
    if (exc == nullptr) return nullptr;
    _TalXI_excinfo *info = _TalXI_NewExcInfo(exc);
    Tal_DECREF(exc);
    TalErr_Clear();
    return info;
}

}  // namespace

/* ---- the record ---------------------------------------------------------------------------------- */

_TalXIData_t *_TalXIData_New(void) {
    auto *data = static_cast<_TalXIData_t *>(TalMem_RawCalloc(1, sizeof(_TalXIData_t)));
    if (data == nullptr) {
        TalErr_NoMemory();
        return nullptr;
    }
    // Zeroed memory would name interpreter 0 as the owner; -1 says there is none yet.
    data->interpid = -1;
    return data;
}

void _TalXIData_Free(_TalXIData_t *data) {
    if (data == nullptr) return;
    // Clearing the record can discard errors, so the caller's pending exception is put aside and
    // restored, which lets this be called on error paths.
    TalObject *exc = TalErr_GetRaisedException();
    _TalXIData_Clear(nullptr, data);
    TalErr_SetRaisedException(exc);
    TalMem_RawFree(data);
}

void _TalXIData_Init(_TalXIData_t *data, TalInterpreterState *interp, void *shared, TalObject *obj,
                     xid_newobjfunc new_object) {
    data->data = shared;
    // Takes a reference of its own to obj, to be dropped in the owner, while shared is stored as
    // it is and not copied.
    data->obj = (TalObject *)Tal_XNewRef(obj);
    data->interpid = interp != nullptr ? interp->id : -1;
    data->new_object = new_object;
    // Reset by each init, so a caller whose data needs freeing must set free after this call, not
    // before.
    data->free = nullptr;
}

int _TalXIData_InitWithSize(_TalXIData_t *data, TalInterpreterState *interp, size_t size, TalObject *obj,
                            xid_newobjfunc new_object) {
    // A size of 0 still allocates one byte, so that null can only mean out of memory.
    void *shared = TalMem_RawCalloc(1, size > 0 ? size : 1);
    if (shared == nullptr) {
        TalErr_NoMemory();
        return -1;
    }
    _TalXIData_Init(data, interp, shared, obj, new_object);
    data->free = TalMem_RawFree;
    return 0;
}

void _TalXIData_Clear(TalInterpreterState *interp, _TalXIData_t *data) {
    (void)interp;
    // An owner that has ended is not an error for this caller; _TalXIData_Release passes the same
    // -1 on.
    if (release_in_owner(data) < 0) {
        TalErr_Clear();
    }
}

TalObject *_TalXIData_NewObject(_TalXIData_t *data) {
    if (data->new_object == nullptr) {
        TalErr_SetString(TalExc_SystemError, "missing new_object func");
        return nullptr;
    }
    // The built-in rebuild functions only read the record, so such a record can be rebuilt more
    // than once before it is released.
    TalObject *obj = data->new_object(data);
    // A rebuild function may return null without saying why; callers treat null as an error with
    // an exception set, so one is supplied.
    if (obj == nullptr && !TalErr_Occurred()) {
        TalErr_SetString(TalExc_SystemError, "cross-interpreter data rebuilt nothing");
    }
    return obj;
}

int _TalXIData_Release(_TalXIData_t *data) { return release_in_owner(data); }

int _TalXIData_ReleaseAndRawFree(_TalXIData_t *data) {
    int rc = release_in_owner(data);
    // The record's memory goes even when the release fails, so the pointer is dead after either
    // result.
    TalMem_RawFree(data);
    return rc;
}

/* ---- capture ------------------------------------------------------------------------------------------ */

int _TalObject_GetXIData(TalThreadState *tstate, TalObject *obj, int fallback, _TalXIData_t *data) {
    // Refused before the record is touched, so data keeps what it held.
    if (fallback != _TalXIDATA_XIDATA_ONLY && fallback != _TalXIDATA_FULL_FALLBACK) {
        TalErr_Format(TalExc_ValueError, "unsupported fallback %d", fallback);
        return -1;
    }
    return capture(tstate, obj, fallback, data);
}

int _TalObject_GetXIDataNoFallback(TalThreadState *tstate, TalObject *obj, _TalXIData_t *data) {
    return capture(tstate, obj, _TalXIDATA_XIDATA_ONLY, data);
}

int _TalObject_CheckXIData(TalThreadState *tstate, TalObject *obj) {
    _TalXIData_t data;
    // The answer comes from a real capture that is thrown away at once, so checking a large tuple
    // costs as much as capturing it. Pickle is not tried, so an object that only the full fallback
    // can carry fails here.
    if (capture(tstate, obj, _TalXIDATA_XIDATA_ONLY, &data) < 0) return -1;
    _TalXIData_Clear(nullptr, &data);
    return 0;
}

int _TalMarshal_GetXIData(TalThreadState *tstate, TalObject *obj, _TalXIData_t *data) {
    (void)tstate;
    memset(data, 0, sizeof *data);
    return marshal_capture(obj, data, new_from_marshal);
}

int _TalCode_GetXIData(TalThreadState *tstate, TalObject *obj, _TalXIData_t *data) {
    memset(data, 0, sizeof *data);
    if (!TalCode_Check(obj)) {
        _TalXIData_FormatNotShareableError(tstate, "expected a code object, got %R", obj);
        return -1;
    }
    return marshal_capture(obj, data, new_from_marshal);
}

int _TalFunction_GetXIData(TalThreadState *tstate, TalObject *obj, _TalXIData_t *data) {
    memset(data, 0, sizeof *data);
    if (!TalFunction_Check(obj)) {
        _TalXIData_FormatNotShareableError(tstate, "expected a function, got %R", obj);
        return -1;
    }
    // Marshal carries the code alone, without the values held in closure cells, so a closure could
    // not be rebuilt from it.
    if (TalFunction_GetClosure(obj) != nullptr) {
        _TalXIData_FormatNotShareableError(tstate, "functions with free variables are not supported");
        return -1;
    }
    TalObject *code = TalFunction_GetCode(obj);
    TalObject *bytes = TalMarshal_WriteObjectToString(code, 4);
    if (bytes == nullptr) return -1;
    // The bytes are those of the code object; new_function is what turns them back into a
    // function.
    int rc = init_marshal_data(data, bytes, new_function);
    Tal_DECREF(bytes);
    return rc;
}

int _TalCode_GetScriptXIData(TalThreadState *tstate, TalObject *obj, _TalXIData_t *data) {
    return script_capture(tstate, obj, data, false);
}

int _TalCode_GetPureScriptXIData(TalThreadState *tstate, TalObject *obj, _TalXIData_t *data) {
    return script_capture(tstate, obj, data, true);
}

static TalObject *new_from_pickle(_TalXIData_t *data) {
    auto *block = static_cast<RawBytes *>(data->data);
    TalObject *bytes = TalBytes_FromStringAndSize(block->bytes, block->size);
    if (bytes == nullptr) return nullptr;
    // pickle is imported in the receiving interpreter, so the classes named in the data must be
    // importable there too.
    TalObject *loads = TalImport_ImportModuleAttrString("pickle", "loads");
    TalObject *obj = loads != nullptr ? TalObject_CallOneArg(loads, bytes) : nullptr;
    Tal_XDECREF(loads);
    Tal_DECREF(bytes);
    return obj;
}

int _TalPickle_GetXIData(TalThreadState *tstate, TalObject *obj, _TalXIData_t *data) {
    (void)tstate;
    memset(data, 0, sizeof *data);
    TalObject *dumps = TalImport_ImportModuleAttrString("pickle", "dumps");
    if (dumps == nullptr) return -1;
    TalObject *bytes = TalObject_CallOneArg(dumps, obj);
    Tal_DECREF(dumps);
    if (bytes == nullptr) return -1;
    // dumps is looked up at run time and could have been replaced by something else;
    // raw_bytes_copy reads with unchecked macros, so the type is tested first.
    if (!TalBytes_Check(bytes)) {
        Tal_DECREF(bytes);
        TalErr_SetString(TalExc_TypeError, "pickle.dumps() did not return bytes");
        return -1;
    }
    int rc = init_marshal_data(data, bytes, new_from_pickle);
    Tal_DECREF(bytes);
    return rc;
}

/* ---- registered classes ------------------------------------------------------------------------------ */

int _TalXIData_RegisterClass(TalThreadState *tstate, TalTypeObject *cls, xidatafunc getdata) {
    if (!TalType_Check((TalObject *)cls)) {
        TalErr_Format(TalExc_ValueError, "only classes may be registered");
        return -1;
    }
    if (getdata == nullptr) {
        TalErr_Format(TalExc_ValueError, "missing 'getdata' func");
        return -1;
    }
    TalInterpreterState *interp = tstate->interp;
    // Registering a class again replaces its function in place, with no second entry or reference,
    // so one unregister always undoes it.
    for (_tal_xi_class *c = interp->xi_classes; c != nullptr; c = c->next) {
        if (c->cls == cls) {
            c->getdata = getdata;
            return 0;
        }
    }
    // The entry's strong reference keeps the class alive, so its address cannot be reused by
    // another type while lookups compare pointers.
    auto *entry = static_cast<_tal_xi_class *>(TalMem_RawMalloc(sizeof(_tal_xi_class)));
    if (entry == nullptr) {
        TalErr_NoMemory();
        return -1;
    }
    *entry = {interp->xi_classes, (TalTypeObject *)Tal_NewRef((TalObject *)cls), getdata};
    interp->xi_classes = entry;
    return 0;
}

int _TalXIData_UnregisterClass(TalThreadState *tstate, TalTypeObject *cls) {
    TalInterpreterState *interp = tstate->interp;
    // p points at the link leading to the entry, so removing the head needs no case of its own.
    for (_tal_xi_class **p = &interp->xi_classes; *p != nullptr; p = &(*p)->next) {
        if ((*p)->cls == cls) {
            _tal_xi_class *entry = *p;
            *p = entry->next;
            // The entry is already out of the list, because dropping the class can run code that
            // walks or changes the registry.
            Tal_DECREF((TalObject *)entry->cls);
            TalMem_RawFree(entry);
            return 1;
        }
    }
    // Not being registered is reported by the 0 alone, with no exception.
    return 0;
}

void _TalXI_ClearRegistry(TalInterpreterState *interp) {
    // The head is read afresh on each round and unlinked before its class is dropped, so the list
    // is whole whenever other code can run.
    while (interp->xi_classes != nullptr) {
        _tal_xi_class *entry = interp->xi_classes;
        interp->xi_classes = entry->next;
        Tal_DECREF((TalObject *)entry->cls);
        TalMem_RawFree(entry);
    }
}

/* ---- not-shareable errors ------------------------------------------------------------------------------ */

TalObject *_TalXIData_GetNotShareableErrorType(TalThreadState *tstate) {
    (void)tstate;
    if (not_shareable_error == nullptr) {
        TalObject *cls = TalErr_NewException("interpreters.NotShareableError", TalExc_TypeError, nullptr);
        if (cls == nullptr) return nullptr;
        _TalType_SetShared((TalTypeObject *)cls);
        not_shareable_error = cls;
    }
    // The static variable keeps the reference, so callers must not release the result.
    return not_shareable_error;
}

void _TalXIData_FormatNotShareableError(TalThreadState *tstate, const char *format, ...) {
    TalObject *cls = _TalXIData_GetNotShareableErrorType(tstate);
    // If the type or the message cannot be made, the error from that attempt stays pending in
    // place of the requested one.
    if (cls == nullptr) return;
    va_list vargs;
    va_start(vargs, format);
    TalObject *msg = TalUnicode_FromFormatV(format, vargs);
    va_end(vargs);
    if (msg == nullptr) return;
    TalErr_SetObject(cls, msg);
    Tal_DECREF(msg);
}

/* ---- failures ------------------------------------------------------------------------------------------- */

_TalXI_failure *_TalXI_NewFailure(void) {
    // Value-initialised, so code starts at 0, which _TalXI_Exit reads as no failure.
    auto *failure = new (std::nothrow) _TalXI_failure();
    if (failure == nullptr) TalErr_NoMemory();
    return failure;
}

void _TalXI_FreeFailure(_TalXI_failure *failure) { delete failure; }

void _TalXI_InitFailure(_TalXI_failure *failure, int code, void *reserved) {
    (void)reserved;
    failure->code = code;
    failure->msg.clear();
}

// Returns 0 only when the pending not-shareable error has been replaced by its cause. Otherwise it
// returns -1 and puts back whatever was pending; a not-shareable error without a cause still fills
// failure.
int _TalXI_UnwrapNotShareableError(TalThreadState *tstate, _TalXI_failure *failure) {
    TalObject *cls = _TalXIData_GetNotShareableErrorType(tstate);
    TalObject *exc = TalErr_GetRaisedException();
    if (exc == nullptr) return -1;
    if (cls == nullptr || !TalObject_TypeCheck(exc, (TalTypeObject *)cls)) {
        TalErr_SetRaisedException(exc);
        return -1;
    }
    TalObject *cause = TalException_GetCause(exc);
    if (failure != nullptr) {
        failure->code = _TalXI_ERR_NOT_SHAREABLE;
        failure->msg = str_text(exc);
    }
    if (cause == nullptr) {
        TalErr_SetRaisedException(exc);
        return -1;
    }
    Tal_DECREF(exc);
    TalErr_SetRaisedException(cause);
    return 0;
}

/* ---- snapshots ------------------------------------------------------------------------------------------- */

_TalXI_excinfo *_TalXI_NewExcInfo(TalObject *exc) {
    if (exc == nullptr || !TalExceptionInstance_Check(exc)) {
        TalErr_SetString(TalExc_TypeError, "expected an exception");
        return nullptr;
    }
    // Zeroed so that _TalXI_FreeExcInfo can take a partly filled snapshot: a field whose copy
    // failed is null, and freeing null does nothing.
    auto *info = static_cast<_TalXI_excinfo *>(TalMem_RawCalloc(1, sizeof(_TalXI_excinfo)));
    if (info == nullptr) {
        TalErr_NoMemory();
        return nullptr;
    }
    TalObject *type = (TalObject *)Tal_TYPE(exc);
    info->type_name = raw_strdup(attr_text(type, "__name__"));
    info->type_qualname = raw_strdup(attr_text(type, "__qualname__"));
    info->type_module = raw_strdup(attr_text(type, "__module__"));
    info->msg = raw_strdup(str_text(exc));
    info->errdisplay = raw_strdup(_TalErr_FormatException(exc));
    if (info->type_name == nullptr || info->type_qualname == nullptr || info->type_module == nullptr ||
        info->msg == nullptr || info->errdisplay == nullptr) {
        _TalXI_FreeExcInfo(info);
        TalErr_NoMemory();
        return nullptr;
    }
    return info;
}

void _TalXI_FreeExcInfo(_TalXI_excinfo *info) {
    if (info == nullptr) return;
    for (char *text : {info->type_name, info->type_qualname, info->type_module, info->msg, info->errdisplay}) {
        TalMem_RawFree(text);
    }
    TalMem_RawFree(info);
}

TalObject *_TalXI_FormatExcInfo(_TalXI_excinfo *info) {
    std::string text = info->type_name;
    // A ValueError with the message bad gives "ValueError: bad"; with an empty message the type
    // name stands alone, without a colon.
    if (info->msg[0] != '\0') {
        text += ": ";
        text += info->msg;
    }
    return TalUnicode_FromStringAndSize(text.data(), (Tal_ssize_t)text.size());
}

TalObject *_TalXI_ExcInfoAsObject(_TalXI_excinfo *info) {
    TalObject *type = _TalNamespace_New(nullptr);
    TalObject *ns = type != nullptr ? _TalNamespace_New(nullptr) : nullptr;
    TalObject *formatted = ns != nullptr ? _TalXI_FormatExcInfo(info) : nullptr;
    // The steps are chained, so the first one to fail stops the rest and its exception is the one
    // left pending.
    bool ok = formatted != nullptr && ns_set(type, "__name__", info->type_name) == 0 &&
              ns_set(type, "__qualname__", info->type_qualname) == 0 &&
              ns_set(type, "__module__", info->type_module) == 0 &&
              TalObject_SetAttrString(ns, "type", type) == 0 && ns_set(ns, "msg", info->msg) == 0 &&
              TalObject_SetAttrString(ns, "formatted", formatted) == 0 &&
              ns_set(ns, "errdisplay", info->errdisplay) == 0;
    Tal_XDECREF(type);
    Tal_XDECREF(formatted);
    if (!ok) {
        Tal_XDECREF(ns);
        return nullptr;
    }
    return ns;
}

/* ---- visits ------------------------------------------------------------------------------------------------ */

namespace {

struct SharedItem {
    std::string name;
    _TalXIData_t data;
};

void release_items(std::vector<SharedItem> &items) {
    for (SharedItem &item : items) {
        if (release_in_owner(&item.data) < 0) TalErr_Clear();
    }
    items.clear();
}

/* Captures the items of a dict of str keys. */
int capture_items(TalThreadState *tstate, TalObject *dict, std::vector<SharedItem> &items) {
    Tal_ssize_t pos = 0;
    TalObject *key, *value;
    while (TalDict_Next(dict, &pos, &key, &value)) {
        // A key that is not a str and one that cannot be encoded both end here; only the first
        // needs an exception made for it.
        const char *name = TalUnicode_Check(key) ? TalUnicode_AsUTF8(key) : nullptr;
        if (name == nullptr) {
            if (!TalErr_Occurred()) TalErr_SetString(TalExc_TypeError, "shared names must be str");
            release_items(items);
            return -1;
        }
        // Stored before the capture so that the record is filled in place. If the capture fails
        // the item is popped, and release_items then sees finished records only.
        items.push_back(SharedItem{name, {}});
        if (capture(tstate, value, _TalXIDATA_FULL_FALLBACK, &items.back().data) < 0) {
            items.pop_back();
            release_items(items);
            return -1;
        }
    }
    return 0;
}

}  // namespace

struct _xi_session {
    TalThreadState *caller;   /* current before the visit */
    TalThreadState *visiting; /* made for the visit, or NULL when no switch */
    TalInterpreterState *interp;
    bool entered;
    // Set only when the visit has claimed the interpreter's main run, so _TalXI_Exit gives up just
    // what _TalXI_Enter took.
    bool running_main;
    TalObject *main_ns; /* borrowed, in the visited interpreter */
    // Filled by _TalXI_Preserve during the visit; _TalXI_Exit rebuilds and releases the records.
    std::vector<SharedItem> preserved;
    _TalXI_excinfo *error; /* failure found while entering */
};

_TalXI_session *_TalXI_NewSession(void) {
    auto *session = new (std::nothrow) _TalXI_session();
    if (session == nullptr) TalErr_NoMemory();
    return session;
}

void _TalXI_FreeSession(_TalXI_session *session) {
    if (session == nullptr) return;
    release_items(session->preserved);
    _TalXI_FreeExcInfo(session->error);
    delete session;
}

int _TalXI_Enter(_TalXI_session *session, TalInterpreterState *interp, TalObject *nsupdates,
                 _TalXI_session_result *result) {
    if (result != nullptr) *result = {};
    if (session->entered) {
        TalErr_SetString(TalExc_RuntimeError, "session already entered");
        return -1;
    }
    TalThreadState *caller = TalThreadState_Get();
    // The caller's own interpreter may be entered while it runs its main code, since no switch is
    // made: visiting stays null and running_main false.
    if (_TalInterpreterState_IsRunningMain(interp) && interp != caller->interp) {
        TalErr_SetString(_TalExc_InterpreterError, "interpreter already running");
        return -1;
    }
    std::vector<SharedItem> updates;
    // Done before the switch, while the interpreter that owns the objects is current.
    if (nsupdates != nullptr && nsupdates != Tal_None && capture_items(caller, nsupdates, updates) < 0) {
        return -1;
    }
    session->caller = caller;
    session->interp = interp;
    if (interp != caller->interp) {
        session->visiting = TalThreadState_New(interp);
        if (session->visiting == nullptr) {
            release_items(updates);
            TalErr_NoMemory();
            return -1;
        }
        TalThreadState_Swap(session->visiting);
        // Another thread may have started running the interpreter since the test above, so this
        // claim is what decides. A failure undoes the switch and releases the updates.
        if (_TalInterpreterState_SetRunningMain(interp) < 0) {
            // The message is copied out while the visited interpreter is still current; the error
            // for the caller is raised only after the switch back.
            _TalXI_excinfo *info = take_excinfo();
            TalThreadState_Clear(session->visiting);
            TalThreadState_Swap(caller);
            TalThreadState_Delete(session->visiting);
            session->visiting = nullptr;
            release_items(updates);
            TalErr_SetString(_TalExc_InterpreterError,
                             info != nullptr ? info->msg : "interpreter already running");
            _TalXI_FreeExcInfo(info);
            return -1;
        }
        session->running_main = true;
    }
    session->entered = true;
    /* Bind the shared values in the visited __main__. */
    TalObject *ns = _TalXI_GetMainNamespace(session, nullptr);
    for (SharedItem &item : updates) {
        TalObject *value = ns != nullptr ? _TalXIData_NewObject(&item.data) : nullptr;
        if (value == nullptr || TalDict_SetItemString(ns, item.name.c_str(), value) < 0) {
            Tal_XDECREF(value);
            // The first failure ends the loop; names bound before it stay in the visited __main__.
            session->error = take_excinfo();
            break;
        }
        Tal_DECREF(value);
    }
    // The visited interpreter may be current here, while the records belong to the caller: plain
    // copies are freed at once, and anything else is queued for the caller.
    release_items(updates);
    if (session->error != nullptr) {
        _TalXI_excinfo *info = session->error;
        session->error = nullptr;
        // Leaves the visit first, so that the error below is raised in the caller's thread state.
        _TalXI_Exit(session, nullptr, nullptr);
        std::string text = info->msg;
        std::string type = info->type_name;
        _TalXI_FreeExcInfo(info);
        TalErr_Format(_TalExc_InterpreterError, "failed to bind shared values (%s: %s)", type.c_str(),
                      text.c_str());
        return -1;
    }
    return 0;
}

TalObject *_TalXI_GetMainNamespace(_TalXI_session *session, _TalXI_failure *failure) {
    // Looked up once per visit and cached; _TalXI_Exit resets it, since the dict means nothing
    // outside the visited interpreter.
    if (session->main_ns == nullptr) {
        TalObject *main = TalImport_AddModuleRef("__main__");
        if (main == nullptr) {
            if (failure != nullptr) _TalXI_InitFailure(failure, _TalXI_ERR_UNCAUGHT_EXCEPTION, nullptr);
            return nullptr;
        }
        session->main_ns = TalModule_GetDict(main);
        Tal_DECREF(main); /* the module table keeps it */
    }
    return session->main_ns;
}

int _TalXI_Preserve(_TalXI_session *session, const char *name, TalObject *value, _TalXI_failure *failure) {
    if (!session->entered) {
        TalErr_SetString(TalExc_RuntimeError, "session not entered");
        return -1;
    }
    SharedItem item{name, {}};
    // Captured now, while the value's interpreter is current; the caller's object is built later,
    // in _TalXI_Exit.
    if (capture(TalThreadState_Get(), value, _TalXIDATA_FULL_FALLBACK, &item.data) < 0) {
        if (failure != nullptr) _TalXI_InitFailure(failure, _TalXI_ERR_NOT_SHAREABLE, nullptr);
        return -1;
    }
    // A name preserved twice is kept twice; the rebuild runs in order, so the later value ends up
    // in the dict.
    session->preserved.push_back(std::move(item));
    return 0;
}

int _TalXI_Exit(_TalXI_session *session, _TalXI_failure *failure, _TalXI_session_result *result) {
    if (!session->entered) {
        TalErr_SetString(TalExc_RuntimeError, "session not entered");
        return -1;
    }
    bool failed = failure != nullptr && failure->code != 0;
    _TalXI_excinfo *info = nullptr;
    // A pending exception fails the visit even when failure reports nothing. It is turned into
    // text before the switch, as it belongs to the visited interpreter.
    if (TalErr_Occurred()) {
        failed = true;
        info = take_excinfo();
    }
    std::string failure_text = failure != nullptr ? failure->msg : std::string();
    if (session->running_main) {
        _TalInterpreterState_SetNotRunningMain(session->interp);
        session->running_main = false;
    }
    session->main_ns = nullptr;
    if (session->visiting != nullptr) {
        // Cleared while still current, because that drops objects of the visited interpreter;
        // deleted after the swap, because a thread state in use must not be deleted.
        TalThreadState_Clear(session->visiting);
        TalThreadState_Swap(session->caller);
        TalThreadState_Delete(session->visiting);
        session->visiting = nullptr;
    }
    session->entered = false;
    /* Back in the caller: rebuild what was preserved. */
    if (result != nullptr) {
        *result = {};
        if (!session->preserved.empty()) {
            TalObject *dict = TalDict_New();
            for (SharedItem &item : session->preserved) {
                TalObject *value = dict != nullptr ? _TalXIData_NewObject(&item.data) : nullptr;
                if (value == nullptr || TalDict_SetItemString(dict, item.name.c_str(), value) < 0) {
                    // A value that cannot be rebuilt is left out and its error dropped, so the
                    // other names still arrive.
                    TalErr_Clear();
                }
                Tal_XDECREF(value);
            }
            result->preserved = dict;
        }
    }
    // Done after the rebuild, which reads the records, and also when no result was asked for, so
    // nothing carries over into a later visit with this session.
    release_items(session->preserved);
    if (!failed) {
        _TalXI_FreeExcInfo(info);
        return 0;
    }
    // When only text describes the failure, an exception is built from it so that excinfo has the
    // same shape as for a raised one.
    if (info == nullptr && !failure_text.empty()) {
        TalObject *cls = _TalXIData_GetNotShareableErrorType(nullptr);
        TalObject *exc = cls != nullptr ? TalObject_CallFunction(cls, "s", failure_text.c_str()) : nullptr;
        if (exc != nullptr) info = _TalXI_NewExcInfo(exc);
        Tal_XDECREF(exc);
        TalErr_Clear();
    }
    if (result != nullptr && info != nullptr) {
        result->excinfo = _TalXI_ExcInfoAsObject(info);
        if (result->excinfo == nullptr) {
            _TalXI_FreeExcInfo(info);
            return -1; /* the conversion's error is pending */
        }
    }
    _TalXI_FreeExcInfo(info);
    // No exception is pending for a failed visit; result->excinfo describes it when there was
    // something to describe.
    return -1;
}

TalObject *_TalXI_GetPreserved(_TalXI_session_result *result, const char *name) {
    // Covers a visit that preserved nothing, for which _TalXI_Exit leaves the dict null.
    if (result->preserved == nullptr) return nullptr;
    return TalDict_GetItemString(result->preserved, name);
}

void _TalXI_ClearResult(_TalXI_session_result *result) {
    // Both are objects of the caller's interpreter, so this belongs there. The fields end up null,
    // so clearing again does nothing.
    Tal_CLEAR(result->preserved);
    Tal_CLEAR(result->excinfo);
}

/* ---- buffers -------------------------------------------------------------------------------------------------- */

static int release_view(void *arg) {
    // Releases what the view holds, not the Tal_buffer block, which is left to the
    // _Tal_PENDING_RAWFREE flag given with the call.
    TalBuffer_Release(static_cast<Tal_buffer *>(arg));
    return 0;
}

int _TalBuffer_ReleaseInInterpreterAndRawFree(TalInterpreterState *interp, Tal_buffer *view) {
    // A null interp is taken as the current one, where the view can be released directly.
    if (interp == nullptr || interp == _TalInterpreterState_GET()) {
        TalBuffer_Release(view);
        TalMem_RawFree(view);
        return 0;
    }
    // Retries until the queue has room. The thread state is given up around each yield so that
    // other threads can run and empty the queue.
    while (_TalEval_AddPendingCall(interp, release_view, view, _Tal_PENDING_RAWFREE) != _Tal_ADD_PENDING_SUCCESS) {
        Tal_BEGIN_ALLOW_THREADS;
        sched_yield();
        Tal_END_ALLOW_THREADS;
    }
    return 0;
}
