/* _isopipes: channels that pass objects between the interpreters of this
   process, over the process-wide registry of registry.cpp. The module
   functions parse their arguments and turn the registry's result codes into
   the module's exceptions; ChannelID names a channel (and keeps it alive),
   ChannelInfo describes one. ChannelID objects, and the send and receive end
   objects of the Talvo-level channel module, are shared with other
   interpreters as their id and end, rebuilt there as that interpreter's
   objects. Built by Modules/cmake/_isopipes.cmake. */
#include "Tal.h"
#include "talinterp.h"

#include "registry.h"

#include <initializer_list>

namespace isopipes {
namespace {

struct ModuleState {
    TalTypeObject *send_channel_type;
    TalTypeObject *recv_channel_type;
    TalTypeObject *ChannelInfoType;
    TalTypeObject *ChannelIDType;
    TalObject *ChannelError;
    TalObject *ChannelNotFoundError;
    TalObject *ChannelClosedError;
    TalObject *ChannelEmptyError;
    TalObject *ChannelNotEmptyError;
    int holds_registry;  // the exec slot counted this instance in the registry's use count
};

ModuleState *module_state(TalObject *module) { return static_cast<ModuleState *>(TalModule_GetState(module)); }

extern TalModuleDef isopipes_module;

/* _isopipes of the current interpreter, from its module table (imported
   when absent): a new reference. */
TalObject *current_module() {
    TalObject *name = TalUnicode_FromString("_isopipes");
    if (name == nullptr) {
        return nullptr;
    }
    TalObject *module = TalImport_GetModule(name);
    if (module == nullptr && !TalErr_Occurred()) {
        module = TalImport_Import(name);
    }
    Tal_DECREF(name);
    if (module != nullptr && (!TalModule_Check(module) || TalModule_GetDef(module) != &isopipes_module)) {
        Tal_DECREF(module);
        TalErr_SetString(TalExc_RuntimeError, "_isopipes is not the module of this interpreter");
        return nullptr;
    }
    return module;
}

/* ---- result codes ---------------------------------------------------------- */

struct ErrorText {
    int code;
    TalObject *ModuleState::*exc;
    const char *format;  // %ld: the channel id
};

const ErrorText kErrorTexts[] = {
    {kNotFound, &ModuleState::ChannelNotFoundError, "channel %ld not found"},
    {kClosed, &ModuleState::ChannelClosedError, "channel %ld is closed"},
    {kEndClosed, &ModuleState::ChannelClosedError, "channel %ld is already closed"},
    {kEmpty, &ModuleState::ChannelEmptyError, "channel %ld is empty"},
    {kNotEmpty, &ModuleState::ChannelNotEmptyError, "channel %ld may not be closed if not empty (try force=True)"},
    {kChannelLockFailed, &ModuleState::ChannelError, "can't initialize mutex for new channel"},
    {kRegistryLockFailed, &ModuleState::ChannelError, "can't initialize mutex for channel management"},
    {kIdsUsedUp, &ModuleState::ChannelError, "failed to get a channel ID"},
    {kWaiterReleased, &ModuleState::ChannelClosedError, "channel %ld has closed"},
};

/* Raises the exception of a code (kPending: the one already set). */
void handle_channel_error(int code, TalObject *module, int64_t cid) {
    if (code == kPending) {
        if (!TalErr_Occurred()) {
            TalErr_SetString(TalExc_SystemError, "channel operation failed without an error");
        }
        return;
    }
    ModuleState *state = module_state(module);
    for (const ErrorText &text : kErrorTexts) {
        if (text.code == code) {
            TalErr_Format(state->*text.exc, text.format, (long)cid);
            return;
        }
    }
    TalErr_Format(TalExc_SystemError, "unknown channel result code %d", code);
}

/* handle_channel_error through _isopipes of the current interpreter. */
void handle_channel_error_here(int code, int64_t cid) {
    if (code == kPending) {
        handle_channel_error(code, nullptr, cid);
        return;
    }
    TalObject *module = current_module();
    if (module != nullptr) {
        handle_channel_error(code, module, cid);
        Tal_DECREF(module);
    }
}

int check_unboundop(int op) {
    if (op != kUnboundRemove && op != kUnboundError && op != kUnboundReplace) {
        TalErr_Format(TalExc_ValueError, "unsupported unboundop %d", op);
        return -1;
    }
    return 0;
}

int check_fallback(int fallback) {
    if (fallback != 0 && fallback != 1) {
        TalErr_Format(TalExc_ValueError, "unsupported fallback %d", fallback);
        return -1;
    }
    return 0;
}

/* Fills in what is not given (-1) from base, then checks both. */
int resolve_defaults(int *unboundop, int *fallback, ChannelDefaults base) {
    if (*unboundop == -1) {
        *unboundop = base.unboundop;
    } else if (check_unboundop(*unboundop) < 0) {
        return -1;
    }
    if (*fallback == -1) {
        *fallback = base.fallback;
    } else if (check_fallback(*fallback) < 0) {
        return -1;
    }
    return 0;
}

/* ---- ChannelID ---------------------------------------------------------------- */

struct ChannelIDObject {
    TalObject_HEAD
    int64_t cid;
    int32_t end;
    int32_t resolve;
    void *registry;
};

static_assert(sizeof(ChannelIDObject) == 40, "basic size of ChannelID");

/* The shared data of a ChannelID's record. */
struct SharedChannelID {
    int64_t cid;
    int32_t end;
    int32_t resolve;
};

static_assert(sizeof(SharedChannelID) == 16, "a shared ChannelID is 16 bytes");

ChannelIDObject *as_channel_id(TalObject *op) { return reinterpret_cast<ChannelIDObject *>(op); }

/* A new ChannelID of type; without force the channel must exist. */
int new_channel_id(TalTypeObject *type, int64_t cid, int end, int force, int resolve, TalObject **result) {
    auto *self = reinterpret_cast<ChannelIDObject *>(type->tp_alloc(type, 0));
    if (self == nullptr) {
        return kPending;
    }
    self->cid = cid;
    self->end = end;
    self->resolve = resolve;
    self->registry = nullptr;
    int rc = channels_add_id_object(cid);
    if (rc != kOk && !force) {
        Tal_DECREF(self);
        return rc;
    }
    *result = reinterpret_cast<TalObject *>(self);
    return kOk;
}

void channelid_dealloc(TalObject *op) {
    int64_t cid = as_channel_id(op)->cid;
    TalTypeObject *type = Tal_TYPE(op);
    type->tp_free(op);
    Tal_DECREF(type);
    channels_release_id(cid);
}

TalObject *channelid_repr(TalObject *op) {
    ChannelIDObject *self = as_channel_id(op);
    const char *name = _TalType_Name(Tal_TYPE(op));
    switch (self->end) {
    case kEndSend:
        return TalUnicode_FromFormat("%s(%ld, send=True)", name, (long)self->cid);
    case kEndRecv:
        return TalUnicode_FromFormat("%s(%ld, recv=True)", name, (long)self->cid);
    default:
        return TalUnicode_FromFormat("%s(%ld)", name, (long)self->cid);
    }
}

TalObject *channelid_str(TalObject *op) { return TalUnicode_FromFormat("%ld", (long)as_channel_id(op)->cid); }

TalObject *channelid_int(TalObject *op) { return TalLong_FromLongLong(as_channel_id(op)->cid); }

Tal_hash_t channelid_hash(TalObject *op) {
    TalObject *id = channelid_int(op);
    if (id == nullptr) {
        return -1;
    }
    Tal_hash_t hash = TalObject_Hash(id);
    Tal_DECREF(id);
    return hash;
}

TalObject *channelid_richcompare(TalObject *self, TalObject *other, int op) {
    if (op != Tal_EQ && op != Tal_NE) {
        Tal_RETURN_NOTIMPLEMENTED;
    }
    TalObject *module = current_module();
    if (module == nullptr) {
        return nullptr;
    }
    TalTypeObject *type = module_state(module)->ChannelIDType;
    Tal_DECREF(module);  // the module table keeps it, and the type with it
    if (type == nullptr || !TalObject_TypeCheck(self, type)) {
        Tal_RETURN_NOTIMPLEMENTED;
    }
    ChannelIDObject *cid = as_channel_id(self);
    int equal;
    if (TalObject_TypeCheck(other, type)) {
        ChannelIDObject *oid = as_channel_id(other);
        equal = cid->end == oid->end && cid->cid == oid->cid;
    } else if (TalLong_Check(other)) {
        int overflow = 0;
        long long value = TalLong_AsLongLongAndOverflow(other, &overflow);
        if (value == -1 && TalErr_Occurred()) {
            return nullptr;
        }
        equal = !overflow && value >= 0 && value == cid->cid;
    } else if (TalNumber_Check(other)) {
        TalObject *id = TalLong_FromLongLong(cid->cid);
        if (id == nullptr) {
            return nullptr;
        }
        TalObject *res = TalObject_RichCompare(id, other, op);
        Tal_DECREF(id);
        return res;
    } else {
        Tal_RETURN_NOTIMPLEMENTED;
    }
    if ((op == Tal_EQ && equal) || (op == Tal_NE && !equal)) {
        Tal_RETURN_TRUE;
    }
    Tal_RETURN_FALSE;
}

TalObject *channelid_end(TalObject *op, void *) {
    switch (as_channel_id(op)->end) {
    case kEndSend:
        return TalUnicode_InternFromString("send");
    case kEndRecv:
        return TalUnicode_InternFromString("recv");
    default:
        return TalUnicode_InternFromString("both");
    }
}

TalObject *channelid_with_end(TalObject *op, int end) {
    ChannelIDObject *self = as_channel_id(op);
    TalObject *result = nullptr;
    int rc = new_channel_id(Tal_TYPE(op), self->cid, end, 1, self->resolve, &result);
    if (rc != kOk) {
        handle_channel_error_here(rc, self->cid);
        return nullptr;
    }
    return result;
}

TalObject *channelid_send(TalObject *op, void *) { return channelid_with_end(op, kEndSend); }
TalObject *channelid_recv(TalObject *op, void *) { return channelid_with_end(op, kEndRecv); }

TalGetSetDef channelid_getsets[] = {
    {"end", channelid_end, nullptr, "'send', 'recv', or 'both'", nullptr},
    {"send", channelid_send, nullptr, "the 'send' end of the channel", nullptr},
    {"recv", channelid_recv, nullptr, "the 'recv' end of the channel", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

TalType_Slot channelid_slots[] = {
    {Tal_tp_dealloc, (void *)channelid_dealloc},
    {Tal_tp_doc, (void *)"A channel ID identifies a channel and may be used as an int."},
    {Tal_tp_repr, (void *)channelid_repr},
    {Tal_tp_str, (void *)channelid_str},
    {Tal_tp_hash, (void *)channelid_hash},
    {Tal_tp_richcompare, (void *)channelid_richcompare},
    {Tal_tp_getset, (void *)channelid_getsets},
    {Tal_nb_int, (void *)channelid_int},
    {Tal_nb_index, (void *)channelid_int},
    {0, nullptr},
};

TalType_Spec channelid_spec = {
    "_isopipes.ChannelID",
    sizeof(ChannelIDObject),
    0,
    Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_BASETYPE | Tal_TPFLAGS_IMMUTABLETYPE | Tal_TPFLAGS_DISALLOW_INSTANTIATION,
    channelid_slots,
};

static_assert((Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_BASETYPE | Tal_TPFLAGS_IMMUTABLETYPE |
               Tal_TPFLAGS_DISALLOW_INSTANTIATION) == 0x580,
              "ChannelID flags");

/* ---- sharing ids and ends with other interpreters --------------------------- */

/* The end class registered for end (send for 1, else receive), importing
   the channel module that registers them when none is: borrowed from the
   state of _isopipes, or null (an exception set) when there is none. */
TalTypeObject *get_channel_end_type(int end) {
    TalObject *module = current_module();
    if (module == nullptr) {
        return nullptr;
    }
    ModuleState *state = module_state(module);
    TalTypeObject *cls = end == kEndSend ? state->send_channel_type : state->recv_channel_type;
    if (cls == nullptr) {
        TalObject *channels = TalImport_ImportModule("concurrent.interpreters._channels");
        if (channels == nullptr) {
            TalErr_Clear();
            channels = TalImport_ImportModule("test.support.channels");
        }
        if (channels != nullptr) {
            Tal_DECREF(channels);
            cls = end == kEndSend ? state->send_channel_type : state->recv_channel_type;
            if (cls == nullptr) {
                TalErr_SetString(TalExc_RuntimeError, "no channel end class is registered");
            }
        }
    }
    Tal_DECREF(module);  // the module table keeps it, and its classes with it
    return cls;
}

TalObject *channelid_from_shared(_TalXIData_t *data) {
    auto *shared = static_cast<SharedChannelID *>(data->data);
    TalObject *module = TalImport_ImportModule("_isopipes");
    if (module == nullptr) {
        return nullptr;
    }
    if (!TalModule_Check(module) || TalModule_GetDef(module) != &isopipes_module) {
        Tal_DECREF(module);
        TalErr_SetString(TalExc_RuntimeError, "_isopipes is not the module of this interpreter");
        return nullptr;
    }
    TalObject *cidobj = nullptr;
    int rc = new_channel_id(module_state(module)->ChannelIDType, shared->cid, shared->end, 0, 0, &cidobj);
    if (rc != kOk) {
        handle_channel_error(rc, module, shared->cid);
        Tal_DECREF(module);
        return nullptr;
    }
    Tal_DECREF(module);
    if (shared->end == kEndBoth || !shared->resolve) {
        return cidobj;
    }
    TalTypeObject *cls = get_channel_end_type(shared->end);
    if (cls == nullptr) {
        TalErr_Clear();
        return cidobj;
    }
    TalObject *end = TalObject_CallOneArg(reinterpret_cast<TalObject *>(cls), cidobj);
    if (end == nullptr) {
        TalErr_Clear();
        return cidobj;
    }
    Tal_DECREF(cidobj);
    return end;
}

TalObject *channel_end_from_shared(_TalXIData_t *data) {
    TalObject *cidobj = channelid_from_shared(data);
    if (cidobj == nullptr) {
        return nullptr;
    }
    TalTypeObject *cls = get_channel_end_type(static_cast<SharedChannelID *>(data->data)->end);
    if (cls == nullptr) {
        Tal_DECREF(cidobj);
        return nullptr;
    }
    TalObject *end = TalObject_CallOneArg(reinterpret_cast<TalObject *>(cls), cidobj);
    Tal_DECREF(cidobj);
    return end;
}

int share_id(TalObject *obj, TalObject *cidobj, _TalXIData_t *data) {
    if (_TalXIData_InitWithSize(data, TalInterpreterState_Get(), sizeof(SharedChannelID), obj,
                                channelid_from_shared) < 0) {
        return -1;
    }
    ChannelIDObject *cid = as_channel_id(cidobj);
    *static_cast<SharedChannelID *>(data->data) = {cid->cid, cid->end, cid->resolve};
    return 0;
}

int channelid_shared(TalThreadState *, TalObject *obj, _TalXIData_t *data) { return share_id(obj, obj, data); }

int channel_end_shared(TalThreadState *, TalObject *obj, _TalXIData_t *data) {
    TalObject *cidobj = TalObject_GetAttrString(obj, "_id");
    if (cidobj == nullptr) {
        return -1;
    }
    TalObject *module = current_module();
    int rc = -1;
    if (module != nullptr) {
        TalTypeObject *type = module_state(module)->ChannelIDType;
        if (type == nullptr || !TalObject_TypeCheck(cidobj, type)) {
            TalErr_Format(TalExc_TypeError, "expected a channel ID, got %.100s", Tal_TYPE(cidobj)->tp_name);
        } else {
            rc = share_id(obj, cidobj, data);
            if (rc == 0) {
                data->new_object = channel_end_from_shared;
            }
        }
        Tal_DECREF(module);
    }
    Tal_DECREF(cidobj);
    return rc;
}

void clear_xid_types(ModuleState *state) {
    TalThreadState *tstate = TalThreadState_Get();
    for (TalTypeObject **slot : {&state->send_channel_type, &state->recv_channel_type, &state->ChannelIDType}) {
        if (*slot != nullptr) {
            (void)_TalXIData_UnregisterClass(tstate, *slot);
            TalErr_Clear();
            Tal_CLEAR(*slot);
        }
    }
}

/* At the end of an interpreter, before its objects go: the channel
   clean-up, then the capture functions, whose registry would otherwise
   keep the classes (and this module with them) past the module's end. */
void isopipes_at_exit(void *interp) {
    channels_clear_interpreter(interp);
    TalObject *exc = TalErr_GetRaisedException();
    TalObject *name = TalUnicode_FromString("_isopipes");
    TalObject *module = name != nullptr ? TalImport_GetModule(name) : nullptr;
    Tal_XDECREF(name);
    if (module != nullptr && TalModule_Check(module) && TalModule_GetDef(module) == &isopipes_module) {
        clear_xid_types(module_state(module));
    }
    Tal_XDECREF(module);
    TalErr_Clear();
    TalErr_SetRaisedException(exc);
}

/* ---- ChannelInfo --------------------------------------------------------------- */

TalStructSequence_Field channel_info_fields[] = {
    {"open", "both ends are open"},
    {"closing", "send is closed, recv is non-empty"},
    {"closed", "both ends are closed"},
    {"count", "queued objects"},
    {"num_interp_send", "interpreters bound to the send end"},
    {"num_interp_send_released", "interpreters bound to the send end and released"},
    {"num_interp_recv", nullptr},
    {"num_interp_recv_released", nullptr},
    {"num_interp_both", "interpreters bound to both ends"},
    {"num_interp_both_released", "interpreters bound to both ends and released_from_both"},
    {"num_interp_both_send_released", "interpreters bound to both ends and released_from_the send end"},
    {"num_interp_both_recv_released", "interpreters bound to both ends and released_from_the recv end"},
    {"send_associated", "current interpreter is bound to the send end"},
    {"send_released", "current interpreter *was* bound to the send end"},
    {"recv_associated", "current interpreter is bound to the recv end"},
    {"recv_released", "current interpreter *was* bound to the recv end"},
    {nullptr, nullptr},
};

TalStructSequence_Desc channel_info_desc = {
    "_isopipes.ChannelInfo",
    "ChannelInfo\n\nA named tuple of a channel's state.",
    channel_info_fields,
    8,
};

TalObject *new_channel_info(ModuleState *state, const ChannelInfoValues &info) {
    TalObject *self = TalStructSequence_New(state->ChannelInfoType);
    if (self == nullptr) {
        return nullptr;
    }
    const struct {
        bool is_bool;
        int64_t value;
    } items[] = {
        {true, info.status == kStateOpen},
        {true, info.status == kStateClosing},
        {true, info.status == kStateClosed},
        {false, info.count},
        {false, info.send_only},
        {false, info.send_only_released},
        {false, info.recv_only},
        {false, info.recv_only_released},
        {false, info.both},
        {false, info.both_released},
        {false, info.both_recv_released},
        {false, info.both_send_released},
        {true, info.cur_send == 1},
        {true, info.cur_send == -1},
        {true, info.cur_recv == 1},
        {true, info.cur_recv == -1},
    };
    Tal_ssize_t pos = 0;
    for (const auto &item : items) {
        TalObject *value = item.is_bool ? TalBool_FromLong(item.value != 0) : TalLong_FromLongLong(item.value);
        if (value == nullptr) {
            Tal_DECREF(self);
            return nullptr;
        }
        TalStructSequence_SetItem(self, pos++, value);
    }
    return self;
}

/* ---- argument conversion ---------------------------------------------------------- */

/* A channel id argument: a ChannelID gives its id and end, an int (or an
   object with __index__) its id with both ends. */
struct ChannelIDArg {
    int64_t id;
    int end;
};

/* The ChannelID the object is, or null: an object whose class was made by
   this module (ChannelID being its only such class). */
ChannelIDObject *channel_id_of(TalObject *obj) {
    if (TalLong_Check(obj)) {
        return nullptr;
    }
    TalObject *module = TalType_GetModuleByDef(Tal_TYPE(obj), &isopipes_module);
    if (module == nullptr) {
        TalErr_Clear();
        return nullptr;
    }
    TalTypeObject *type = module_state(module)->ChannelIDType;
    return type != nullptr && TalObject_TypeCheck(obj, type) ? as_channel_id(obj) : nullptr;
}

int channel_id_converter(TalObject *arg, void *ptr) {
    auto *out = static_cast<ChannelIDArg *>(ptr);
    if (ChannelIDObject *cid = channel_id_of(arg)) {
        out->id = cid->cid;
        out->end = cid->end;
        return 1;
    }
    if (!TalIndex_Check(arg)) {
        TalErr_Format(TalExc_TypeError, "channel ID must be an int, got %.100s", Tal_TYPE(arg)->tp_name);
        return 0;
    }
    TalObject *index = TalNumber_Index(arg);
    if (index == nullptr) {
        return 0;
    }
    long long value = TalLong_AsLongLong(index);
    Tal_DECREF(index);
    if (value == -1 && TalErr_Occurred()) {
        return 0;
    }
    if (value < 0) {
        TalErr_Format(TalExc_ValueError, "channel ID must be a non-negative int, got %R", arg);
        return 0;
    }
    out->id = value;
    out->end = kEndBoth;
    return 1;
}

}  // namespace
}  // namespace isopipes

using namespace isopipes;

/*[parser declaration]
module _isopipes
[end of parser declaration]*/

#include "clinic/module.cpp.h"

/*[parser declaration]
@no_fastcall
_isopipes.create
    unboundop: int = -1
    fallback: int = -1

channel_create(unboundop) -> cid

Create a new cross-interpreter channel and return a unique generated ID.
[end of parser declaration]*/
static TalObject *_isopipes_create_impl(TalObject *module, int unboundop, int fallback) {
    if (resolve_defaults(&unboundop, &fallback, kDefaultDefaults) < 0) {
        return nullptr;
    }
    int64_t cid = 0;
    int rc = channel_create({unboundop, fallback}, &cid);
    if (rc != kOk) {
        handle_channel_error(rc, module, -1);
        return nullptr;
    }
    TalObject *cidobj = nullptr;
    rc = new_channel_id(module_state(module)->ChannelIDType, cid, kEndBoth, 0, 0, &cidobj);
    if (rc != kOk) {
        TalObject *exc = TalErr_GetRaisedException();
        (void)channels_remove(cid);
        TalErr_SetRaisedException(exc);
        handle_channel_error(rc, module, cid);
        return nullptr;
    }
    return cidobj;
}

/*[parser declaration]
@no_fastcall
_isopipes.destroy
    cid: object(converter="channel_id_converter", type="ChannelIDArg")

channel_destroy(cid)

Close and finalize the channel.  Afterward attempts to use the channel
will behave as though it never existed.
[end of parser declaration]*/
static TalObject *_isopipes_destroy_impl(TalObject *module, ChannelIDArg cid) {
    int rc = channels_remove(cid.id);
    if (rc != kOk) {
        handle_channel_error(rc, module, cid.id);
        return nullptr;
    }
    Tal_RETURN_NONE;
}

/*[parser declaration]
_isopipes.list_all

channel_list_all() -> [cid]

Return the list of all IDs for active channels.
[end of parser declaration]*/
static TalObject *_isopipes_list_all_impl(TalObject *module) {
    ChannelListEntry *entries = nullptr;
    int64_t count = 0;
    int rc = channels_list_all(&entries, &count);
    if (rc != kOk) {
        handle_channel_error(rc, module, -1);
        return nullptr;
    }
    TalObject *list = TalList_New(0);
    for (int64_t i = 0; list != nullptr && i < count; i++) {
        TalObject *cidobj = nullptr;
        rc = new_channel_id(module_state(module)->ChannelIDType, entries[i].id, kEndBoth, 0, 0, &cidobj);
        if (rc != kOk) {
            handle_channel_error(rc, module, entries[i].id);
            Tal_CLEAR(list);
            break;
        }
        TalObject *item =
            Tal_BuildValue("(Nii)", cidobj, entries[i].defaults.unboundop, entries[i].defaults.fallback);
        if (item == nullptr || TalList_Append(list, item) < 0) {
            Tal_CLEAR(list);
        }
        Tal_XDECREF(item);
    }
    TalMem_Free(entries);
    return list;
}

/*[parser declaration]
@no_fastcall
_isopipes.list_interpreters
    cid: object(converter="channel_id_converter", type="ChannelIDArg")
    *
    send: bool

channel_list_interpreters(cid, *, send) -> [id]

Return the list of all interpreter IDs associated with an end of the channel.

The 'send' argument should be a boolean indicating whether to use the send or
receive end.
[end of parser declaration]*/
static TalObject *_isopipes_list_interpreters_impl(TalObject *module, ChannelIDArg cid, int send) {
    TalObject *ids = TalList_New(0);
    if (ids == nullptr) {
        return nullptr;
    }
    for (TalInterpreterState *interp = TalInterpreterState_Head(); interp != nullptr;
         interp = TalInterpreterState_Next(interp)) {
        int rc = channel_is_associated(cid.id, TalInterpreterState_GetID(interp), send);
        if (rc < 0) {
            handle_channel_error(rc, module, cid.id);
            Tal_DECREF(ids);
            return nullptr;
        }
        if (rc == 0) {
            continue;
        }
        TalObject *id = _TalInterpreterState_GetIDObject(interp);
        if (id == nullptr || TalList_Insert(ids, 0, id) < 0) {
            Tal_XDECREF(id);
            Tal_DECREF(ids);
            return nullptr;
        }
        Tal_DECREF(id);
    }
    return ids;
}

/* Objects captured the same with or without the fallback, so a send needs
   no look at the channel's fallback first. */
static bool captured_alike(TalObject *obj) {
    return obj == Tal_None || TalBool_Check(obj) || TalLong_CheckExact(obj) || TalFloat_CheckExact(obj) ||
           TalUnicode_CheckExact(obj) || TalBytes_CheckExact(obj);
}

/* The send and send_buffer tail: obj as given. */
static TalObject *send_object(TalObject *module, ChannelIDArg cid, TalObject *obj, int unboundop, int fallback,
                              int blocking, TalObject *timeout_obj) {
    long long timeout = -1;
    if (TalThread_ParseTimeoutArg(timeout_obj, blocking, &timeout) < 0) {
        return nullptr;
    }
    if (unboundop == -1 && fallback == -1 && captured_alike(obj)) {
        // The channel's unboundop is read when the item is queued.
        fallback = kDefaultDefaults.fallback;
    } else if (unboundop == -1 || fallback == -1) {
        ChannelDefaults defaults = kDefaultDefaults;
        int rc = channel_get_defaults(cid.id, &defaults);
        if (rc != kOk) {
            handle_channel_error(rc, module, cid.id);
            return nullptr;
        }
        if (resolve_defaults(&unboundop, &fallback, defaults) < 0) {
            return nullptr;
        }
    } else if (resolve_defaults(&unboundop, &fallback, kDefaultDefaults) < 0) {
        return nullptr;
    }
    int rc = blocking ? channel_send_wait(cid.id, obj, unboundop, timeout, fallback)
                      : channel_send(cid.id, obj, unboundop, fallback);
    if (rc != kOk) {
        handle_channel_error(rc, module, cid.id);
        return nullptr;
    }
    Tal_RETURN_NONE;
}

/*[parser declaration]
@no_fastcall
_isopipes.send
    cid: object(converter="channel_id_converter", type="ChannelIDArg")
    obj: object
    unboundop: int = -1
    fallback: int = -1
    *
    blocking: bool = True
    timeout: object = None

channel_send(cid, obj, *, blocking=True, timeout=None)

Add the object's data to the channel's queue.
By default this waits for the object to be received.
[end of parser declaration]*/
static TalObject *_isopipes_send_impl(TalObject *module, ChannelIDArg cid, TalObject *obj, int unboundop,
                                      int fallback, int blocking, TalObject *timeout) {
    return send_object(module, cid, obj, unboundop, fallback, blocking, timeout);
}

/*[parser declaration]
@no_fastcall
_isopipes.send_buffer
    cid: object(converter="channel_id_converter", type="ChannelIDArg")
    obj: object
    unboundop: int = -1
    fallback: int = -1
    *
    blocking: bool = True
    timeout: object = None

channel_send_buffer(cid, obj, *, blocking=True, timeout=None)

Add the object's buffer to the channel's queue.
By default this waits for the object to be received.
[end of parser declaration]*/
static TalObject *_isopipes_send_buffer_impl(TalObject *module, ChannelIDArg cid, TalObject *obj, int unboundop,
                                             int fallback, int blocking, TalObject *timeout) {
    TalObject *view = TalMemoryView_FromObject(obj);
    if (view == nullptr) {
        return nullptr;
    }
    TalObject *res = send_object(module, cid, view, unboundop, fallback, blocking, timeout);
    Tal_DECREF(view);
    return res;
}

/*[parser declaration]
@no_fastcall
_isopipes.recv
    cid: object(converter="channel_id_converter", type="ChannelIDArg")
    default: object(c_default="nullptr") = NULL

channel_recv(cid, [default]) -> (obj, unboundop)

Return a new object from the data at the front of the channel's queue.

If there is nothing to receive then raise ChannelEmptyError, unless
a default value is provided.  In that case return it.
[end of parser declaration]*/
static TalObject *_isopipes_recv_impl(TalObject *module, ChannelIDArg cid, TalObject *default_value) {
    TalObject *obj = nullptr;
    int unboundop = 0;
    int rc = channel_recv(cid.id, &obj, &unboundop);
    if (rc == kEmpty && default_value != nullptr) {
        return Tal_BuildValue("(OO)", default_value, Tal_None);
    }
    if (rc != kOk) {
        handle_channel_error(rc, module, cid.id);
        return nullptr;
    }
    if (obj == nullptr) {
        return Tal_BuildValue("(Oi)", Tal_None, unboundop);
    }
    return Tal_BuildValue("(NO)", obj, Tal_None);
}

/*[parser declaration]
@no_fastcall
_isopipes.close
    cid: object(converter="channel_id_converter", type="ChannelIDArg")
    *
    send: bool = False
    recv: bool = False
    force: bool = False

channel_close(cid, *, send=None, recv=None, force=False)

Close the channel for all interpreters.

If the channel is empty then the keyword args are ignored and both
ends are immediately closed.  Otherwise, if 'force' is True then
all queued items are released and both ends are immediately
closed.

If the channel is not empty *and* 'force' is False then following
happens:

 * recv is True (regardless of send):
   - raise ChannelNotEmptyError
 * recv is None and send is None:
   - raise ChannelNotEmptyError
 * send is True and recv is not True:
   - fully close the 'send' end
   - close the 'recv' end to interpreters not already receiving
   - fully close it once empty

Closing an already closed channel results in a ChannelClosedError.

Once the channel's ID has no more ref counts in any interpreter
the channel will be destroyed.
[end of parser declaration]*/
static TalObject *_isopipes_close_impl(TalObject *module, ChannelIDArg cid, int send, int recv, int force) {
    int rc = channels_close(cid.id, send - recv, force);
    if (rc != kOk) {
        handle_channel_error(rc, module, cid.id);
        return nullptr;
    }
    Tal_RETURN_NONE;
}

/*[parser declaration]
@no_fastcall
_isopipes.release
    cid: object(converter="channel_id_converter", type="ChannelIDArg")
    *
    send: bool = False
    recv: bool = False
    force: bool = True

channel_release(cid, *, send=None, recv=None, force=True)

Close the channel for the current interpreter.  'send' and 'recv'
(bool) may be used to indicate the ends to close.  By default both
ends are closed.  Closing an already closed end is a noop.
[end of parser declaration]*/
static TalObject *_isopipes_release_impl(TalObject *module, ChannelIDArg cid, int send, int recv,
                                         int Tal_UNUSED(force)) {
    if (!send && !recv) {
        send = 1;
        recv = 1;
    }
    int rc = channel_release(cid.id, send - recv);
    if (rc != kOk) {
        handle_channel_error(rc, module, cid.id);
        return nullptr;
    }
    Tal_RETURN_NONE;
}

/*[parser declaration]
@no_fastcall
_isopipes.get_count
    cid: object(converter="channel_id_converter", type="ChannelIDArg")

get_count(cid)

Return the number of items in the channel.
[end of parser declaration]*/
static TalObject *_isopipes_get_count_impl(TalObject *module, ChannelIDArg cid) {
    int64_t count = 0;
    int rc = channel_get_count(cid.id, &count);
    if (rc != kOk) {
        handle_channel_error(rc, module, cid.id);
        return nullptr;
    }
    return TalLong_FromLongLong(count);
}

/*[parser declaration]
@no_fastcall
_isopipes.get_info
    cid: object(converter="channel_id_converter", type="ChannelIDArg")

get_info(cid)

Return details about the channel.
[end of parser declaration]*/
static TalObject *_isopipes_get_info_impl(TalObject *module, ChannelIDArg cid) {
    ChannelInfoValues info;
    int rc = channel_info(cid.id, &info);
    if (rc != kOk) {
        handle_channel_error(rc, module, cid.id);
        return nullptr;
    }
    return new_channel_info(module_state(module), info);
}

/*[parser declaration]
@no_fastcall
_isopipes.get_channel_defaults
    cid: object(converter="channel_id_converter", type="ChannelIDArg")

get_channel_defaults(cid)

Return the channel's default values, set when it was created.
[end of parser declaration]*/
static TalObject *_isopipes_get_channel_defaults_impl(TalObject *module, ChannelIDArg cid) {
    ChannelDefaults defaults = kDefaultDefaults;
    int rc = channel_get_defaults(cid.id, &defaults);
    if (rc != kOk) {
        handle_channel_error(rc, module, cid.id);
        return nullptr;
    }
    return Tal_BuildValue("(ii)", defaults.unboundop, defaults.fallback);
}

/*[parser declaration]
@no_fastcall
_isopipes._channel_id
    id: object(converter="channel_id_converter", type="ChannelIDArg")
    *
    send: bool(c_default="-1") = None
    recv: bool(c_default="-1") = None
    force: bool = False
    _resolve: bool = False

[end of parser declaration]*/
static TalObject *_isopipes__channel_id_impl(TalObject *module, ChannelIDArg id, int send, int recv, int force,
                                             int resolve) {
    if (send == 0 && recv == 0) {
        TalErr_SetString(TalExc_ValueError, "'send' and 'recv' cannot both be False");
        return nullptr;
    }
    int end = id.end;
    if (send == 1) {
        end = recv == 1 ? kEndBoth : kEndSend;
    } else if (recv == 1) {
        end = kEndRecv;
    }
    TalObject *cidobj = nullptr;
    int rc = new_channel_id(module_state(module)->ChannelIDType, id.id, end, force, resolve, &cidobj);
    if (rc != kOk) {
        handle_channel_error(rc, module, id.id);
        return nullptr;
    }
    return cidobj;
}

/*[parser declaration]
@no_fastcall
_isopipes._register_end_types
    send: object
    recv: object

[end of parser declaration]*/
static TalObject *_isopipes__register_end_types_impl(TalObject *module, TalObject *send, TalObject *recv) {
    if (!TalType_Check(send)) {
        TalErr_SetString(TalExc_TypeError, "expected a type for 'send'");
        return nullptr;
    }
    if (!TalType_Check(recv)) {
        TalErr_SetString(TalExc_TypeError, "expected a type for 'recv'");
        return nullptr;
    }
    ModuleState *state = module_state(module);
    TalThreadState *tstate = TalThreadState_Get();
    for (TalTypeObject **slot : {&state->send_channel_type, &state->recv_channel_type}) {
        if (*slot != nullptr) {
            (void)_TalXIData_UnregisterClass(tstate, *slot);
            TalErr_Clear();
            Tal_CLEAR(*slot);
        }
    }
    auto *send_type = reinterpret_cast<TalTypeObject *>(Tal_NewRef(send));
    auto *recv_type = reinterpret_cast<TalTypeObject *>(Tal_NewRef(recv));
    state->send_channel_type = send_type;
    state->recv_channel_type = recv_type;
    if (_TalXIData_RegisterClass(tstate, send_type, channel_end_shared) < 0) {
        Tal_CLEAR(state->send_channel_type);
        Tal_CLEAR(state->recv_channel_type);
        return nullptr;
    }
    if (_TalXIData_RegisterClass(tstate, recv_type, channel_end_shared) < 0) {
        TalObject *exc = TalErr_GetRaisedException();
        (void)_TalXIData_UnregisterClass(tstate, send_type);
        TalErr_SetRaisedException(exc);
        Tal_CLEAR(state->send_channel_type);
        Tal_CLEAR(state->recv_channel_type);
        return nullptr;
    }
    Tal_RETURN_NONE;
}

// clang-format off
static TalMethodDef isopipes_methods[] = {
    _ISOPIPES_CREATE_METHODDEF
    _ISOPIPES_DESTROY_METHODDEF
    _ISOPIPES_LIST_ALL_METHODDEF
    _ISOPIPES_LIST_INTERPRETERS_METHODDEF
    _ISOPIPES_SEND_METHODDEF
    _ISOPIPES_SEND_BUFFER_METHODDEF
    _ISOPIPES_RECV_METHODDEF
    _ISOPIPES_CLOSE_METHODDEF
    _ISOPIPES_RELEASE_METHODDEF
    _ISOPIPES_GET_COUNT_METHODDEF
    _ISOPIPES_GET_INFO_METHODDEF
    _ISOPIPES_GET_CHANNEL_DEFAULTS_METHODDEF
    _ISOPIPES__CHANNEL_ID_METHODDEF
    _ISOPIPES__REGISTER_END_TYPES_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

static int add_exceptions(TalObject *module, ModuleState *state) {
    const struct {
        TalObject *ModuleState::*slot;
        const char *qualname;
        const char *name;
    } classes[] = {
        {&ModuleState::ChannelError, "_isopipes.ChannelError", "ChannelError"},
        {&ModuleState::ChannelNotFoundError, "_isopipes.ChannelNotFoundError", "ChannelNotFoundError"},
        {&ModuleState::ChannelClosedError, "_isopipes.ChannelClosedError", "ChannelClosedError"},
        {&ModuleState::ChannelEmptyError, "_isopipes.ChannelEmptyError", "ChannelEmptyError"},
        {&ModuleState::ChannelNotEmptyError, "_isopipes.ChannelNotEmptyError", "ChannelNotEmptyError"},
    };
    for (const auto &cls : classes) {
        TalObject *base = state->ChannelError != nullptr ? state->ChannelError : TalExc_RuntimeError;
        state->*cls.slot = TalErr_NewException(cls.qualname, base, nullptr);
        if (state->*cls.slot == nullptr || TalModule_AddObjectRef(module, cls.name, state->*cls.slot) < 0) {
            return -1;
        }
    }
    return 0;
}

static int isopipes_exec_steps(TalObject *module, ModuleState *state) {
    if (add_exceptions(module, state) < 0) {
        return -1;
    }
    state->ChannelInfoType = TalStructSequence_NewType(&channel_info_desc);
    if (state->ChannelInfoType == nullptr || TalModule_AddType(module, state->ChannelInfoType) < 0) {
        return -1;
    }
    state->ChannelIDType =
        reinterpret_cast<TalTypeObject *>(TalType_FromModuleAndSpec(module, &channelid_spec, nullptr));
    if (state->ChannelIDType == nullptr || TalModule_AddType(module, state->ChannelIDType) < 0) {
        return -1;
    }
    TalThreadState *tstate = TalThreadState_Get();
    if (_TalXIData_RegisterClass(tstate, state->ChannelIDType, channelid_shared) < 0) {
        return -1;
    }
    TalInterpreterState *interp = TalInterpreterState_Get();
    return TalUnstable_AtExit(interp, isopipes_at_exit, interp);
}

static int isopipes_exec(TalObject *module) {
    int rc = globals_init();
    if (rc != kOk) {
        // The module's exceptions do not exist yet.
        TalErr_SetString(TalExc_RuntimeError, "can't initialize mutex for channel management");
        return -1;
    }
    ModuleState *state = module_state(module);
    state->holds_registry = 1;
    if (isopipes_exec_steps(module, state) < 0) {
        clear_xid_types(state);
        state->holds_registry = 0;
        globals_fini();
        return -1;
    }
    return 0;
}

static int isopipes_traverse(TalObject *module, visitproc visit, void *arg) {
    ModuleState *state = module_state(module);
    Tal_VISIT(state->send_channel_type);
    Tal_VISIT(state->recv_channel_type);
    Tal_VISIT(state->ChannelInfoType);
    Tal_VISIT(state->ChannelIDType);
    Tal_VISIT(state->ChannelError);
    Tal_VISIT(state->ChannelNotFoundError);
    Tal_VISIT(state->ChannelClosedError);
    Tal_VISIT(state->ChannelEmptyError);
    Tal_VISIT(state->ChannelNotEmptyError);
    return 0;
}

static int isopipes_clear(TalObject *module) {
    ModuleState *state = module_state(module);
    clear_xid_types(state);
    Tal_CLEAR(state->ChannelInfoType);
    Tal_CLEAR(state->ChannelError);
    Tal_CLEAR(state->ChannelNotFoundError);
    Tal_CLEAR(state->ChannelClosedError);
    Tal_CLEAR(state->ChannelEmptyError);
    Tal_CLEAR(state->ChannelNotEmptyError);
    return 0;
}

static void isopipes_free(void *module) {
    ModuleState *state = module_state(static_cast<TalObject *>(module));
    (void)isopipes_clear(static_cast<TalObject *>(module));
    if (state->holds_registry) {
        state->holds_registry = 0;
        globals_fini();
    }
}

static TalModuleDef_Slot isopipes_slots[] = {
    {Tal_mod_exec, (void *)isopipes_exec},
    {Tal_mod_multiple_interpreters, Tal_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Tal_mod_gil, Tal_MOD_GIL_NOT_USED},
    {0, nullptr},
};

namespace isopipes {
namespace {
TalModuleDef isopipes_module = {
    TalModuleDef_HEAD_INIT,
    "_isopipes",
    "This module provides primitive operations to manage Talvo interpreters.\n"
    "The 'interpreters' module provides a more convenient interface.",
    sizeof(ModuleState),
    isopipes_methods,
    isopipes_slots,
    isopipes_traverse,
    isopipes_clear,
    isopipes_free,
};
}  // namespace
}  // namespace isopipes

TAL_MODINIT_FUNC TalInit__isopipes(void) { return TalModuleDef_Init(&isopipes_module); }
