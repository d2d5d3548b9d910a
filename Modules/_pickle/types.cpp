/* _pickle: the Pickler and Unpickler types and the two memo proxies.

   What Talvo code sees of the pickler and unpickler: initialisers,
   methods, members, the persistent_id / persistent_load hooks (an instance
   value comes first, then a subclass method, then the default method), the
   memo attribute with its proxy types, memory accounting and the
   collector hooks. The types are heap types created by the module's exec
   (module.cpp). Argument parsers are generated into clinic/types.cpp.h. */
#include "pickle_internal.h"

#include <cstring>

namespace {

struct MemoProxyObject {
    TalObject_HEAD
    TalObject *owner; /* the pickler or unpickler */
};

PickleState *types_state(TalObject *self) { return pickle_state_of_type(Tal_TYPE(self)); }

TalObject *memoproxy_new(TalObject *type_obj, TalObject *owner) {
    TalTypeObject *type = reinterpret_cast<TalTypeObject *>(type_obj);
    MemoProxyObject *proxy = TalObject_GC_New(MemoProxyObject, type);
    if (proxy == nullptr) {
        return nullptr;
    }
    proxy->owner = Tal_NewRef(owner);
    TalObject_GC_Track(proxy);
    return reinterpret_cast<TalObject *>(proxy);
}

}  // namespace

/*[parser declaration]
module _pickle
class _pickle.Pickler "PicklerObject *" ""
class _pickle.Unpickler "UnpicklerObject *" ""
class _pickle.PicklerMemoProxy "MemoProxyObject *" ""
class _pickle.UnpicklerMemoProxy "MemoProxyObject *" ""
[end of parser declaration]*/

#include "clinic/types.cpp.h"

/* ---- Pickler ---------------------------------------------------------- */

/*[parser declaration]
_pickle.Pickler.__init__
    file: object
    protocol: object = None
    fix_imports: bool = True
    buffer_callback: object = None
This takes a binary file for writing a pickle data stream.

The optional *protocol* argument tells the pickler to use the given
protocol; supported protocols are 0 to 5. The default protocol is 5.
Specifying a negative protocol version selects the highest protocol
version supported.

The *file* argument must have a write() method that accepts a single
bytes argument. It can thus be a file object opened for binary writing,
an io.BytesIO instance, or any other custom object that meets this
interface.

If *fix_imports* is True and protocol is less than 3, pickle will try
to map the new Talvo 3 names to the old module names used in Talvo 2,
so that the pickle data stream is readable with Talvo 2.

If *buffer_callback* is None (the default), buffer views are serialized
into *file* as part of the pickle stream. If *buffer_callback* is not
None, then it can be called any number of times with a buffer view. If
the callback returns a false value (such as None), the given buffer is
out-of-band; otherwise the buffer is serialized in-band.
[end of parser declaration]*/
static int _pickle_Pickler_init_impl(PicklerObject *self, TalObject *file, TalObject *protocol, int fix_imports,
                                     TalObject *buffer_callback) {
    PickleRunning running(self->running);
    if (!running.enter(reinterpret_cast<TalObject *>(self), "__init__")) {
        return -1;
    }
    if (self->write_method != nullptr) {
        pk_pickler_clear(reinterpret_cast<TalObject *>(self));
    }
    if (pk_set_protocol(self, protocol, fix_imports) < 0) {
        return -1;
    }
    Tal_CLEAR(self->write_method);
    if (TalObject_GetOptionalAttrString(file, "write", &self->write_method) < 0) {
        return -1;
    }
    if (self->write_method == nullptr) {
        TalErr_SetString(TalExc_TypeError, "file must have a 'write' attribute");
        return -1;
    }
    if (buffer_callback != Tal_None) {
        if (self->protocol < 5) {
            TalErr_SetString(TalExc_ValueError, "buffer_callback needs protocol >= 5");
            return -1;
        }
        Tal_XSETREF(self->buffer_callback, Tal_NewRef(buffer_callback));
    }
    if (self->memo_table == nullptr) {
        self->memo_table = memo_table_new();
        if (self->memo_table == nullptr) {
            return -1;
        }
    }
    self->out_len = 0;
    self->frame_pos = -1;
    if (self->out_buf == nullptr) {
        self->out_cap = 4096;
        self->out_buf = TalBytes_FromStringAndSize(nullptr, self->out_cap);
        if (self->out_buf == nullptr) {
            return -1;
        }
    }
    self->fast = 0;
    self->fast_depth = 0;
    Tal_CLEAR(self->fast_seen);
    if (self->dispatch_table == nullptr &&
        TalObject_GetOptionalAttrString(reinterpret_cast<TalObject *>(self), "dispatch_table",
                                        &self->dispatch_table) < 0) {
        return -1;
    }
    return 0;
}

/*[parser declaration]
_pickle.Pickler.dump
    obj: object
    /
Write a pickled representation of the given object to the open file.
[end of parser declaration]*/
static TalObject *_pickle_Pickler_dump_impl(PicklerObject *self, TalObject *obj) {
    PickleState *st = types_state(reinterpret_cast<TalObject *>(self));
    PickleRunning running(self->running);
    if (!running.enter(reinterpret_cast<TalObject *>(self), "dump")) {
        return nullptr;
    }
    if (self->write_method == nullptr || self->memo_table == nullptr) {
        TalErr_Format(st->PicklingError, "Pickler.__init__() was not called by %s.__init__()",
                      Tal_TYPE(self)->tp_name);
        return nullptr;
    }
    if (pk_reset_output(self) < 0 || pk_dump_object(st, self, obj) < 0 || pk_flush_to_file(self) < 0) {
        return nullptr;
    }
    return Tal_NewRef(Tal_None);
}

/*[parser declaration]
_pickle.Pickler.clear_memo
Clears the pickler's "memo".

The memo is the data structure that remembers which objects the
pickler has already seen, so that shared or recursive objects are
pickled by reference and not by value. This method is useful when
re-using picklers.
[end of parser declaration]*/
static TalObject *_pickle_Pickler_clear_memo_impl(PicklerObject *self) {
    if (self->memo_table != nullptr) {
        memo_table_clear(self->memo_table);
    }
    return Tal_NewRef(Tal_None);
}

/*[parser declaration]
_pickle.Pickler.persistent_id
    obj: object
    /
[end of parser declaration]*/
static TalObject *_pickle_Pickler_persistent_id_impl(PicklerObject *, TalObject *) { return Tal_NewRef(Tal_None); }

/*[parser declaration]
_pickle.Pickler.__sizeof__ -> Tal_ssize_t
Returns size in memory, in bytes.
[end of parser declaration]*/
static Tal_ssize_t _pickle_Pickler___sizeof___impl(PicklerObject *self) {
    Tal_ssize_t size = Tal_TYPE(self)->tp_basicsize;
    if (self->memo_table != nullptr) {
        size += static_cast<Tal_ssize_t>(sizeof(MemoTable) + self->memo_table->capacity * sizeof(MemoEntry));
    }
    if (self->out_buf != nullptr) {
        TalObject *result = TalObject_CallMethod(self->out_buf, "__sizeof__", nullptr);
        if (result == nullptr) {
            return -1;
        }
        Tal_ssize_t buf_size = TalLong_AsSsize_t(result);
        Tal_DECREF(result);
        if (buf_size == -1 && TalErr_Occurred()) {
            return -1;
        }
        size += buf_size;
    }
    return size;
}

namespace {

// clang-format off
TalMethodDef pickler_methods[] = {
    _PICKLE_PICKLER_DUMP_METHODDEF
    _PICKLE_PICKLER_CLEAR_MEMO_METHODDEF
    _PICKLE_PICKLER_PERSISTENT_ID_METHODDEF
    _PICKLE_PICKLER___SIZEOF___METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

TalMemberDef pickler_members[] = {
    {"bin", Tal_T_INT, offsetof(PicklerObject, bin), 0, nullptr},
    {"fast", Tal_T_INT, offsetof(PicklerObject, fast), 0, nullptr},
    {"dispatch_table", Tal_T_OBJECT_EX, offsetof(PicklerObject, dispatch_table), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

bool types_is_name(TalObject *name, const char *text) {
    return TalUnicode_Check(name) && TalUnicode_EqualToUTF8(name, text);
}

TalObject *pickler_getattro(TalObject *self, TalObject *name) {
    PicklerObject *p = reinterpret_cast<PicklerObject *>(self);
    if (p->pid_override != nullptr && types_is_name(name, "persistent_id")) {
        return Tal_NewRef(p->pid_override);
    }
    return TalObject_GenericGetAttr(self, name);
}

int pickler_setattro(TalObject *self, TalObject *name, TalObject *value) {
    if (types_is_name(name, "persistent_id")) {
        PicklerObject *p = reinterpret_cast<PicklerObject *>(self);
        Tal_XSETREF(p->pid_override, Tal_XNewRef(value));
        return 0;
    }
    return TalObject_GenericSetAttr(self, name, value);
}

TalObject *pickler_get_memo(TalObject *self, void *) {
    PickleState *st = types_state(self);
    return memoproxy_new(st->PicklerMemoProxy_Type, self);
}

int pickler_set_memo(TalObject *self, TalObject *value, void *) {
    PicklerObject *p = reinterpret_cast<PicklerObject *>(self);
    PickleState *st = types_state(self);
    if (value == nullptr) {
        TalErr_SetString(TalExc_TypeError, "attribute deletion is not supported");
        return -1;
    }
    MemoTable *fresh = nullptr;
    if (Tal_TYPE(value) == reinterpret_cast<TalTypeObject *>(st->PicklerMemoProxy_Type)) {
        PicklerObject *other =
            reinterpret_cast<PicklerObject *>(reinterpret_cast<MemoProxyObject *>(value)->owner);
        fresh = other->memo_table != nullptr ? memo_table_copy(other->memo_table) : memo_table_new();
        if (fresh == nullptr) {
            return -1;
        }
    } else if (TalDict_Check(value)) {
        fresh = memo_table_new();
        if (fresh == nullptr) {
            return -1;
        }
        Tal_ssize_t pos = 0;
        TalObject *key;
        TalObject *entry;
        while (TalDict_Next(value, &pos, &key, &entry)) {
            if (!TalTuple_Check(entry) || TalTuple_GET_SIZE(entry) != 2) {
                TalErr_SetString(TalExc_TypeError, "'memo' values must be 2-item tuples");
                memo_table_free(fresh);
                return -1;
            }
            Tal_ssize_t index = TalLong_AsSsize_t(TalTuple_GET_ITEM(entry, 0));
            if ((index == -1 && TalErr_Occurred()) ||
                memo_table_set(fresh, TalTuple_GET_ITEM(entry, 1), index) < 0) {
                memo_table_free(fresh);
                return -1;
            }
        }
    } else {
        TalErr_Format(TalExc_TypeError, "'memo' attribute must be a PicklerMemoProxy object or dict, not %.200s",
                      Tal_TYPE(value)->tp_name);
        return -1;
    }
    if (p->memo_table != nullptr) {
        memo_table_free(p->memo_table);
    }
    p->memo_table = fresh;
    return 0;
}

TalGetSetDef pickler_getset[] = {
    {"memo", pickler_get_memo, pickler_set_memo, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

int pickler_traverse(TalObject *self, visitproc visit, void *arg) {
    PicklerObject *p = reinterpret_cast<PicklerObject *>(self);
    Tal_VISIT(Tal_TYPE(self));
    Tal_VISIT(p->write_method);
    Tal_VISIT(p->pid_hook);
    Tal_VISIT(p->pid_override);
    Tal_VISIT(p->dispatch_table);
    Tal_VISIT(p->fast_seen);
    Tal_VISIT(p->reducer_hook);
    Tal_VISIT(p->buffer_callback);
    if (p->memo_table != nullptr) {
        for (size_t i = 0; i < p->memo_table->capacity; i++) {
            Tal_VISIT(p->memo_table->entries[i].key);
        }
    }
    return 0;
}

void pickler_dealloc(TalObject *self) {
    TalTypeObject *type = Tal_TYPE(self);
    TalObject_GC_UnTrack(self);
    pk_pickler_clear(self);
    type->tp_free(self);
    Tal_DECREF(type);
}

}  // namespace

int pk_pickler_clear(TalObject *self) {
    PicklerObject *p = reinterpret_cast<PicklerObject *>(self);
    Tal_CLEAR(p->out_buf);
    Tal_CLEAR(p->write_method);
    Tal_CLEAR(p->pid_hook);
    Tal_CLEAR(p->pid_override);
    Tal_CLEAR(p->dispatch_table);
    Tal_CLEAR(p->fast_seen);
    Tal_CLEAR(p->reducer_hook);
    Tal_CLEAR(p->buffer_callback);
    if (p->memo_table != nullptr) {
        MemoTable *table = p->memo_table;
        p->memo_table = nullptr;
        memo_table_free(table);
    }
    return 0;
}

bool pk_is_default_persistent_id(TalObject *meth, TalObject *self) {
    return TalCFunction_Check(meth) && TalCFunction_GetSelf(meth) == self &&
           TalCFunction_GetFunction(meth) == pickler_methods[2].ml_meth;
}

namespace {

TalType_Slot pickler_slots[] = {
    {Tal_tp_dealloc, reinterpret_cast<void *>(pickler_dealloc)},
    {Tal_tp_getattro, reinterpret_cast<void *>(pickler_getattro)},
    {Tal_tp_setattro, reinterpret_cast<void *>(pickler_setattro)},
    {Tal_tp_methods, pickler_methods},
    {Tal_tp_members, pickler_members},
    {Tal_tp_getset, pickler_getset},
    {Tal_tp_clear, reinterpret_cast<void *>(pk_pickler_clear)},
    {Tal_tp_doc, const_cast<char *>(_pickle_Pickler_init__doc__)},
    {Tal_tp_traverse, reinterpret_cast<void *>(pickler_traverse)},
    {Tal_tp_init, reinterpret_cast<void *>(_pickle_Pickler_init)},
    {Tal_tp_alloc, reinterpret_cast<void *>(TalType_GenericAlloc)},
    {Tal_tp_new, reinterpret_cast<void *>(TalType_GenericNew)},
    {Tal_tp_free, reinterpret_cast<void *>(TalObject_GC_Del)},
    {0, nullptr},
};

}  // namespace

TalType_Spec pickler_spec = {
    "_pickle.Pickler",
    sizeof(PicklerObject),
    0,
    Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_BASETYPE | Tal_TPFLAGS_IMMUTABLETYPE,
    pickler_slots,
};

/* ---- Unpickler -------------------------------------------------------- */

/*[parser declaration]
_pickle.Unpickler.__init__
    file: object
    *
    fix_imports: bool = True
    encoding: str = 'ASCII'
    errors: str = 'strict'
    buffers: object(c_default="NULL") = ()
This takes a binary file for reading a pickle data stream.

The protocol version of the pickle is detected automatically, so no
protocol argument is needed. Bytes past the pickled object's
representation are ignored.

The argument *file* must have two methods, a read() method that takes
an integer argument, and a readline() method that requires no
arguments. Both methods should return bytes. Thus *file* can be a
binary file object opened for reading, an io.BytesIO object, or any
other custom object that meets this interface.

Optional keyword arguments are *fix_imports*, *encoding* and *errors*,
which are used to control compatibility support for pickle stream
generated by Talvo 2. If *fix_imports* is True, pickle will try to map
the old Talvo 2 names to the new names used in Talvo 3. The *encoding*
and *errors* tell pickle how to decode 8-bit string instances pickled
by Talvo 2; these default to 'ASCII' and 'strict', respectively. The
*encoding* can be 'bytes' to read these 8-bit string instances as
bytes objects.
[end of parser declaration]*/
static int _pickle_Unpickler_init_impl(UnpicklerObject *self, TalObject *file, int fix_imports,
                                       const char *encoding, const char *errors, TalObject *buffers) {
    PickleRunning running(self->running);
    if (!running.enter(reinterpret_cast<TalObject *>(self), "__init__")) {
        return -1;
    }
    if (self->read_method != nullptr) {
        up_unpickler_clear(reinterpret_cast<TalObject *>(self));
    }
    PickleState *st = types_state(reinterpret_cast<TalObject *>(self));
    if (up_set_input_stream(self, file) < 0) {
        return -1;
    }
    if (up_set_text_option(&self->encoding, encoding) < 0 || up_set_text_option(&self->errors, errors) < 0) {
        return -1;
    }
    Tal_CLEAR(self->buffers_iter);
    if (buffers != nullptr && buffers != Tal_None) {
        self->buffers_iter = TalObject_GetIter(buffers);
        if (self->buffers_iter == nullptr) {
            return -1;
        }
    }
    self->fix_imports = fix_imports;
    Tal_XSETREF(self->stack, reinterpret_cast<PdataObject *>(pdata_new(st)));
    if (self->stack == nullptr) {
        return -1;
    }
    up_memo_release_all(self);
    self->memo_array = up_memo_new_array(32);
    if (self->memo_array == nullptr) {
        return -1;
    }
    self->memo_size = 32;
    self->protocol = 0;
    return 0;
}

/* load() takes no arguments at all; the message names it plainly. */
static TalObject *unpickler_load(TalObject *self, TalObject *const *, Tal_ssize_t nargs, TalObject *kwnames) {
    if (nargs != 0 || (kwnames != nullptr && TalTuple_GET_SIZE(kwnames) != 0)) {
        TalErr_SetString(TalExc_TypeError, "load() takes no arguments");
        return nullptr;
    }
    UnpicklerObject *u = reinterpret_cast<UnpicklerObject *>(self);
    PickleState *st = types_state(self);
    if (u->read_method == nullptr || u->stack == nullptr) {
        TalErr_Format(st->UnpicklingError, "Unpickler.__init__() was not called by %s.__init__()",
                      Tal_TYPE(self)->tp_name);
        return nullptr;
    }
    PickleRunning running(u->running);
    if (!running.enter(self, "load")) {
        return nullptr;
    }
    return up_load_loop(st, u);
}

static const char unpickler_load__doc__[] =
    "load($self, /)\n--\n\n"
    "Load a pickle.\n\n"
    "Read a pickled object representation from the open file object given\n"
    "in the constructor, and return the reconstituted object hierarchy\n"
    "specified therein.";

/*[parser declaration]
_pickle.Unpickler.find_class
    module_name: object
    global_name: object
    /
Return an object from a specified module.

If necessary, the module will be imported. Subclasses may override
this method (e.g. to restrict unpickling of arbitrary classes and
functions).

This method is called whenever a class or a function object is
needed. Both arguments passed are str objects.
[end of parser declaration]*/
static TalObject *_pickle_Unpickler_find_class_impl(UnpicklerObject *self, TalObject *module_name,
                                                    TalObject *global_name) {
    PickleState *st = types_state(reinterpret_cast<TalObject *>(self));
    return up_find_class(st, self, module_name, global_name);
}

/*[parser declaration]
_pickle.Unpickler.persistent_load
    pid: object
    /
[end of parser declaration]*/
static TalObject *_pickle_Unpickler_persistent_load_impl(UnpicklerObject *self, TalObject *) {
    PickleState *st = types_state(reinterpret_cast<TalObject *>(self));
    TalErr_SetString(st->UnpicklingError,
                     "A load persistent id instruction was encountered, but no persistent_load function was "
                     "specified.");
    return nullptr;
}

/*[parser declaration]
_pickle.Unpickler.__sizeof__ -> Tal_ssize_t
Returns size in memory, in bytes.
[end of parser declaration]*/
static Tal_ssize_t _pickle_Unpickler___sizeof___impl(UnpicklerObject *self) {
    Tal_ssize_t size = Tal_TYPE(self)->tp_basicsize;
    if (self->memo_array != nullptr) {
        size += static_cast<Tal_ssize_t>(self->memo_size * sizeof(TalObject *));
    }
    if (self->marks != nullptr) {
        size += self->marks_size * static_cast<Tal_ssize_t>(sizeof(Tal_ssize_t));
    }
    if (self->line_buf != nullptr) {
        size += static_cast<Tal_ssize_t>(strlen(self->line_buf) + 1);
    }
    if (self->encoding != nullptr) {
        size += static_cast<Tal_ssize_t>(strlen(self->encoding) + 1);
    }
    if (self->errors != nullptr) {
        size += static_cast<Tal_ssize_t>(strlen(self->errors) + 1);
    }
    return size;
}

namespace {

// clang-format off
TalMethodDef unpickler_methods[] = {
    {"load", _TalCFunction_CAST(unpickler_load), METH_FASTCALL | METH_KEYWORDS, unpickler_load__doc__},
    _PICKLE_UNPICKLER_FIND_CLASS_METHODDEF
    _PICKLE_UNPICKLER_PERSISTENT_LOAD_METHODDEF
    _PICKLE_UNPICKLER___SIZEOF___METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

TalObject *unpickler_getattro(TalObject *self, TalObject *name) {
    UnpicklerObject *u = reinterpret_cast<UnpicklerObject *>(self);
    if (u->pload_override != nullptr && types_is_name(name, "persistent_load")) {
        return Tal_NewRef(u->pload_override);
    }
    return TalObject_GenericGetAttr(self, name);
}

int unpickler_setattro(TalObject *self, TalObject *name, TalObject *value) {
    if (types_is_name(name, "persistent_load")) {
        UnpicklerObject *u = reinterpret_cast<UnpicklerObject *>(self);
        Tal_XSETREF(u->pload_override, Tal_XNewRef(value));
        return 0;
    }
    return TalObject_GenericSetAttr(self, name, value);
}

TalObject *unpickler_get_memo(TalObject *self, void *) {
    PickleState *st = types_state(self);
    return memoproxy_new(st->UnpicklerMemoProxy_Type, self);
}

void unpickler_free_array(TalObject **array, size_t size) {
    for (size_t i = size; i-- > 0;) {
        Tal_XDECREF(array[i]);
    }
    TalMem_Free(array);
}

/* Installs a new memo array; the next MEMO_APPEND index follows the
   filled slots of the new memo. */
void unpickler_install_memo(UnpicklerObject *u, TalObject **array, size_t size) {
    up_memo_release_all(u);
    u->memo_array = array;
    u->memo_size = size;
    size_t filled = 0;
    for (size_t i = 0; i < size; i++) {
        filled += array[i] != nullptr;
    }
    u->memo_count = filled;
}

int unpickler_set_memo(TalObject *self, TalObject *value, void *) {
    UnpicklerObject *u = reinterpret_cast<UnpicklerObject *>(self);
    PickleState *st = types_state(self);
    if (value == nullptr) {
        TalErr_SetString(TalExc_TypeError, "attribute deletion is not supported");
        return -1;
    }
    if (Tal_TYPE(value) == reinterpret_cast<TalTypeObject *>(st->UnpicklerMemoProxy_Type)) {
        UnpicklerObject *other =
            reinterpret_cast<UnpicklerObject *>(reinterpret_cast<MemoProxyObject *>(value)->owner);
        size_t size = other->memo_array != nullptr ? other->memo_size : 0;
        TalObject **array = up_memo_new_array(size);
        if (array == nullptr) {
            return -1;
        }
        for (size_t i = 0; i < size; i++) {
            array[i] = Tal_XNewRef(other->memo_array[i]);
        }
        unpickler_install_memo(u, array, size);
        return 0;
    }
    if (!TalDict_Check(value)) {
        TalErr_Format(TalExc_TypeError,
                      "'memo' attribute must be an UnpicklerMemoProxy object or dict, not %.200s",
                      Tal_TYPE(value)->tp_name);
        return -1;
    }
    /* Built in a scratch unpickler record so that the memo growth rule of
       memo_store applies to indices beyond the dict's size. */
    UnpicklerObject scratch;
    memset(&scratch, 0, sizeof(scratch));
    scratch.memo_size = static_cast<size_t>(TalDict_Size(value));
    scratch.memo_array = up_memo_new_array(scratch.memo_size);
    if (scratch.memo_array == nullptr) {
        return -1;
    }
    Tal_ssize_t pos = 0;
    TalObject *key;
    TalObject *entry;
    while (TalDict_Next(value, &pos, &key, &entry)) {
        if (!TalLong_Check(key)) {
            TalErr_SetString(TalExc_TypeError, "memo key must be integers");
            unpickler_free_array(scratch.memo_array, scratch.memo_size);
            return -1;
        }
        Tal_ssize_t index = TalLong_AsSsize_t(key);
        if (index == -1 && TalErr_Occurred()) {
            unpickler_free_array(scratch.memo_array, scratch.memo_size);
            return -1;
        }
        if (index < 0) {
            TalErr_SetString(TalExc_ValueError, "memo key must be positive integers.");
            unpickler_free_array(scratch.memo_array, scratch.memo_size);
            return -1;
        }
        if (up_memo_store(&scratch, static_cast<size_t>(index), entry) < 0) {
            unpickler_free_array(scratch.memo_array, scratch.memo_size);
            return -1;
        }
    }
    unpickler_install_memo(u, scratch.memo_array, scratch.memo_size);
    return 0;
}

TalGetSetDef unpickler_getset[] = {
    {"memo", unpickler_get_memo, unpickler_set_memo, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

int unpickler_traverse(TalObject *self, visitproc visit, void *arg) {
    UnpicklerObject *u = reinterpret_cast<UnpicklerObject *>(self);
    Tal_VISIT(Tal_TYPE(self));
    Tal_VISIT(u->readline_method);
    Tal_VISIT(u->readinto_method);
    Tal_VISIT(u->read_method);
    Tal_VISIT(u->peek_method);
    Tal_VISIT(u->stack);
    Tal_VISIT(u->pload_hook);
    Tal_VISIT(u->pload_override);
    Tal_VISIT(u->buffers_iter);
    if (u->memo_array != nullptr) {
        for (size_t i = 0; i < u->memo_size; i++) {
            Tal_VISIT(u->memo_array[i]);
        }
    }
    return 0;
}

void unpickler_dealloc(TalObject *self) {
    TalTypeObject *type = Tal_TYPE(self);
    TalObject_GC_UnTrack(self);
    up_unpickler_clear(self);
    type->tp_free(self);
    Tal_DECREF(type);
}

}  // namespace

int up_unpickler_clear(TalObject *self) {
    UnpicklerObject *u = reinterpret_cast<UnpicklerObject *>(self);
    Tal_CLEAR(u->readline_method);
    Tal_CLEAR(u->readinto_method);
    Tal_CLEAR(u->read_method);
    Tal_CLEAR(u->peek_method);
    Tal_CLEAR(u->stack);
    Tal_CLEAR(u->pload_hook);
    Tal_CLEAR(u->pload_override);
    Tal_CLEAR(u->buffers_iter);
    if (u->input_view.obj != nullptr) {
        TalBuffer_Release(&u->input_view);
    }
    memset(&u->input_view, 0, sizeof(u->input_view));
    u->input_data = nullptr;
    u->input_len = 0;
    u->read_pos = 0;
    u->prefetch_pos = 0;
    up_memo_release_all(u);
    TalMem_Free(u->marks);
    u->marks = nullptr;
    u->marks_size = 0;
    u->mark_count = 0;
    TalMem_Free(u->line_buf);
    u->line_buf = nullptr;
    TalMem_Free(u->encoding);
    u->encoding = nullptr;
    TalMem_Free(u->errors);
    u->errors = nullptr;
    return 0;
}

namespace {

TalType_Slot unpickler_slots[] = {
    {Tal_tp_dealloc, reinterpret_cast<void *>(unpickler_dealloc)},
    {Tal_tp_getattro, reinterpret_cast<void *>(unpickler_getattro)},
    {Tal_tp_setattro, reinterpret_cast<void *>(unpickler_setattro)},
    {Tal_tp_methods, unpickler_methods},
    {Tal_tp_getset, unpickler_getset},
    {Tal_tp_clear, reinterpret_cast<void *>(up_unpickler_clear)},
    {Tal_tp_doc, const_cast<char *>(_pickle_Unpickler_init__doc__)},
    {Tal_tp_traverse, reinterpret_cast<void *>(unpickler_traverse)},
    {Tal_tp_init, reinterpret_cast<void *>(_pickle_Unpickler_init)},
    {Tal_tp_alloc, reinterpret_cast<void *>(TalType_GenericAlloc)},
    {Tal_tp_new, reinterpret_cast<void *>(TalType_GenericNew)},
    {Tal_tp_free, reinterpret_cast<void *>(TalObject_GC_Del)},
    {0, nullptr},
};

}  // namespace

TalType_Spec unpickler_spec = {
    "_pickle.Unpickler",
    sizeof(UnpicklerObject),
    0,
    Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_BASETYPE | Tal_TPFLAGS_IMMUTABLETYPE,
    unpickler_slots,
};

/* ---- memo proxies ----------------------------------------------------- */

/*[parser declaration]
_pickle.PicklerMemoProxy.clear
Remove all items from memo.
[end of parser declaration]*/
static TalObject *_pickle_PicklerMemoProxy_clear_impl(MemoProxyObject *self) {
    PicklerObject *p = reinterpret_cast<PicklerObject *>(self->owner);
    if (p->memo_table != nullptr) {
        memo_table_clear(p->memo_table);
    }
    return Tal_NewRef(Tal_None);
}

namespace {

TalObject *pickler_memo_copy(MemoProxyObject *self) {
    PicklerObject *p = reinterpret_cast<PicklerObject *>(self->owner);
    TalObject *result = TalDict_New();
    if (result == nullptr || p->memo_table == nullptr) {
        return result;
    }
    MemoTable *t = p->memo_table;
    for (size_t i = 0; i < t->capacity; i++) {
        MemoEntry *entry = &t->entries[i];
        if (entry->key == nullptr) {
            continue;
        }
        TalObject *key = TalLong_FromVoidPtr(entry->key);
        TalObject *value = key != nullptr ? Tal_BuildValue("nO", entry->value, entry->key) : nullptr;
        int rc = value != nullptr ? TalDict_SetItem(result, key, value) : -1;
        Tal_XDECREF(key);
        Tal_XDECREF(value);
        if (rc < 0) {
            Tal_DECREF(result);
            return nullptr;
        }
    }
    return result;
}

TalObject *unpickler_memo_copy(MemoProxyObject *self) {
    UnpicklerObject *u = reinterpret_cast<UnpicklerObject *>(self->owner);
    TalObject *result = TalDict_New();
    if (result == nullptr || u->memo_array == nullptr) {
        return result;
    }
    for (size_t i = 0; i < u->memo_size; i++) {
        if (u->memo_array[i] == nullptr) {
            continue;
        }
        TalObject *key = TalLong_FromSize_t(i);
        int rc = key != nullptr ? TalDict_SetItem(result, key, u->memo_array[i]) : -1;
        Tal_XDECREF(key);
        if (rc < 0) {
            Tal_DECREF(result);
            return nullptr;
        }
    }
    return result;
}

TalObject *memoproxy_reduce(TalObject *copy) {
    if (copy == nullptr) {
        return nullptr;
    }
    TalObject *result = Tal_BuildValue("(O(O))", reinterpret_cast<TalObject *>(&TalDict_Type), copy);
    Tal_DECREF(copy);
    return result;
}

}  // namespace

/*[parser declaration]
_pickle.PicklerMemoProxy.copy
Copy the memo to a new object.
[end of parser declaration]*/
static TalObject *_pickle_PicklerMemoProxy_copy_impl(MemoProxyObject *self) { return pickler_memo_copy(self); }

/*[parser declaration]
_pickle.PicklerMemoProxy.__reduce__
Implement pickle support.
[end of parser declaration]*/
static TalObject *_pickle_PicklerMemoProxy___reduce___impl(MemoProxyObject *self) {
    return memoproxy_reduce(pickler_memo_copy(self));
}

/*[parser declaration]
_pickle.UnpicklerMemoProxy.clear
Remove all items from memo.
[end of parser declaration]*/
static TalObject *_pickle_UnpicklerMemoProxy_clear_impl(MemoProxyObject *self) {
    UnpicklerObject *u = reinterpret_cast<UnpicklerObject *>(self->owner);
    size_t size = u->memo_size;
    up_memo_release_all(u);
    u->memo_count = 0;
    TalObject **array = up_memo_new_array(size);
    if (array == nullptr) {
        return nullptr;
    }
    u->memo_array = array;
    u->memo_size = size;
    return Tal_NewRef(Tal_None);
}

/*[parser declaration]
_pickle.UnpicklerMemoProxy.copy
Copy the memo to a new object.
[end of parser declaration]*/
static TalObject *_pickle_UnpicklerMemoProxy_copy_impl(MemoProxyObject *self) { return unpickler_memo_copy(self); }

/*[parser declaration]
_pickle.UnpicklerMemoProxy.__reduce__
Implement pickling support.
[end of parser declaration]*/
static TalObject *_pickle_UnpicklerMemoProxy___reduce___impl(MemoProxyObject *self) {
    return memoproxy_reduce(unpickler_memo_copy(self));
}

namespace {

int memoproxy_traverse(TalObject *self, visitproc visit, void *arg) {
    Tal_VISIT(Tal_TYPE(self));
    Tal_VISIT(reinterpret_cast<MemoProxyObject *>(self)->owner);
    return 0;
}

int memoproxy_clear(TalObject *self) {
    Tal_CLEAR(reinterpret_cast<MemoProxyObject *>(self)->owner);
    return 0;
}

void memoproxy_dealloc(TalObject *self) {
    TalTypeObject *type = Tal_TYPE(self);
    TalObject_GC_UnTrack(self);
    memoproxy_clear(self);
    type->tp_free(self);
    Tal_DECREF(type);
}

// clang-format off
TalMethodDef pickler_memoproxy_methods[] = {
    _PICKLE_PICKLERMEMOPROXY_CLEAR_METHODDEF
    _PICKLE_PICKLERMEMOPROXY_COPY_METHODDEF
    _PICKLE_PICKLERMEMOPROXY___REDUCE___METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

// clang-format off
TalMethodDef unpickler_memoproxy_methods[] = {
    _PICKLE_UNPICKLERMEMOPROXY_CLEAR_METHODDEF
    _PICKLE_UNPICKLERMEMOPROXY_COPY_METHODDEF
    _PICKLE_UNPICKLERMEMOPROXY___REDUCE___METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

TalType_Slot pickler_memoproxy_slots[] = {
    {Tal_tp_dealloc, reinterpret_cast<void *>(memoproxy_dealloc)},
    {Tal_tp_traverse, reinterpret_cast<void *>(memoproxy_traverse)},
    {Tal_tp_clear, reinterpret_cast<void *>(memoproxy_clear)},
    {Tal_tp_methods, pickler_memoproxy_methods},
    {Tal_tp_hash, reinterpret_cast<void *>(TalObject_HashNotImplemented)},
    {0, nullptr},
};

TalType_Slot unpickler_memoproxy_slots[] = {
    {Tal_tp_dealloc, reinterpret_cast<void *>(memoproxy_dealloc)},
    {Tal_tp_traverse, reinterpret_cast<void *>(memoproxy_traverse)},
    {Tal_tp_clear, reinterpret_cast<void *>(memoproxy_clear)},
    {Tal_tp_methods, unpickler_memoproxy_methods},
    {Tal_tp_hash, reinterpret_cast<void *>(TalObject_HashNotImplemented)},
    {0, nullptr},
};

}  // namespace

TalType_Spec pickler_memoproxy_spec = {
    "_pickle.PicklerMemoProxy",
    sizeof(MemoProxyObject),
    0,
    Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_BASETYPE | Tal_TPFLAGS_IMMUTABLETYPE,
    pickler_memoproxy_slots,
};

TalType_Spec unpickler_memoproxy_spec = {
    "_pickle.UnpicklerMemoProxy",
    sizeof(MemoProxyObject),
    0,
    Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_BASETYPE | Tal_TPFLAGS_IMMUTABLETYPE,
    unpickler_memoproxy_slots,
};
