/* The _md5 module: MD5 (RFC 1321) digest objects over the hash kit's
   streaming state, made by the md5() function and by copy(). The object
   record, the input rules and the locking are those of every kit digest
   (include/digest_object.h). Built by Modules/cmake/_md5.cmake; argument
   parsers in clinic/_md5module.cpp.h. */
#include "Tal.h"

#include "digest_object.h"
#include "hashkit.h"

namespace {

using MD5object = digestobj::Record<hashkit::Md5>;

constexpr int kDigestSize = 16;
constexpr int kBlockSize = 64;

struct Md5State {
    TalTypeObject *md5_type;
};

Md5State *md5_state_of(TalObject *module) { return (Md5State *)TalModule_GetState(module); }

void md5_feed(MD5object *self, const digestobj::View &view, bool new_object) {
    auto update = [self](const uint8_t *p, uint32_t n) { hashkit::md5_update(self->hash_state, p, n); };
    if (new_object) {
        digestobj::feed_new_object(view, update);
    } else {
        digestobj::update_object(self->mutex_armed, self->mutex, view, update);
    }
}

MD5object *md5_new_object(TalTypeObject *type) {
    MD5object *self = TalObject_GC_New(MD5object, type);
    if (self == nullptr) return nullptr;
    self->mutex_armed = 0;
    self->mutex = TalMutex{0};
    self->hash_state = nullptr;
    TalObject_GC_Track(self);
    return self;
}

}  // namespace

/*[parser declaration]
module _md5
class MD5Type "MD5object *" ""
[end of parser declaration]*/

#include "clinic/_md5module.cpp.h"

/*[parser declaration]
MD5Type.copy
    cls: defining_class
Return a copy of the hash object.
[end of parser declaration]*/
static TalObject *MD5Type_copy_impl(MD5object *self, TalTypeObject *cls) {
    Md5State *state = (Md5State *)TalType_GetModuleState(cls);
    MD5object *copy = md5_new_object(state->md5_type);
    if (copy == nullptr) return nullptr;
    {
        digestobj::HoldIfArmed hold(self->mutex_armed, &self->mutex);
        copy->hash_state = hashkit::md5_copy(self->hash_state);
    }
    if (copy->hash_state == nullptr) {
        Tal_DECREF(copy);
        return TalErr_NoMemory();
    }
    return (TalObject *)copy;
}

/*[parser declaration]
MD5Type.digest
Return the digest value as a bytes object.
[end of parser declaration]*/
static TalObject *MD5Type_digest_impl(MD5object *self) {
    uint8_t out[kDigestSize];
    {
        digestobj::HoldIfArmed hold(self->mutex_armed, &self->mutex);
        hashkit::md5_digest(self->hash_state, out);
    }
    return TalBytes_FromStringAndSize((const char *)out, kDigestSize);
}

/*[parser declaration]
MD5Type.hexdigest
Return the digest value as a string of hexadecimal digits.
[end of parser declaration]*/
static TalObject *MD5Type_hexdigest_impl(MD5object *self) {
    uint8_t out[kDigestSize];
    {
        digestobj::HoldIfArmed hold(self->mutex_armed, &self->mutex);
        hashkit::md5_digest(self->hash_state, out);
    }
    return digestobj::hex_of(out, kDigestSize);
}

/*[parser declaration]
MD5Type.update
    obj: object
    /
Update this hash object's state with the provided string.
[end of parser declaration]*/
static TalObject *MD5Type_update_impl(MD5object *self, TalObject *obj) {
    digestobj::View view;
    if (view.accept(obj) < 0) return nullptr;
    md5_feed(self, view, false);
    Tal_RETURN_NONE;
}

/*[parser declaration]
_md5.md5
    data: object(c_default="NULL") = b''
    *
    usedforsecurity: bool = True
    string: object(c_default="NULL") = None
Return a new MD5 hash object; optionally initialized with a string.
[end of parser declaration]*/
static TalObject *_md5_md5_impl(TalObject *module, TalObject *data, int usedforsecurity, TalObject *string) {
    (void)usedforsecurity;
    TalObject *input;
    if (digestobj::resolve_input(data, string, &input) < 0) return nullptr;
    digestobj::View view;
    if (input != nullptr && view.accept(input) < 0) return nullptr;
    MD5object *self = md5_new_object(md5_state_of(module)->md5_type);
    if (self == nullptr) return nullptr;
    self->hash_state = hashkit::md5_create();
    if (self->hash_state == nullptr) {
        Tal_DECREF(self);
        return TalErr_NoMemory();
    }
    if (view.held()) md5_feed(self, view, true);
    return (TalObject *)self;
}

namespace {

TalObject *md5_get_block_size(TalObject *, void *) { return TalLong_FromLong(kBlockSize); }
TalObject *md5_get_name(TalObject *, void *) { return TalUnicode_FromStringAndSize("md5", 3); }
TalObject *md5_get_digest_size(TalObject *, void *) { return TalLong_FromLong(kDigestSize); }

void md5_dealloc(TalObject *op) {
    MD5object *self = (MD5object *)op;
    TalTypeObject *type = Tal_TYPE(op);
    TalObject_GC_UnTrack(op);
    if (self->hash_state != nullptr) hashkit::md5_free(self->hash_state);
    TalObject_GC_Del(op);
    Tal_DECREF(type);
}

TalMethodDef md5_methods[] = {
    MD5TYPE_COPY_METHODDEF
    MD5TYPE_DIGEST_METHODDEF
    MD5TYPE_HEXDIGEST_METHODDEF
    MD5TYPE_UPDATE_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};

TalGetSetDef md5_getset[] = {
    {"block_size", md5_get_block_size, nullptr, nullptr, nullptr},
    {"name", md5_get_name, nullptr, nullptr, nullptr},
    {"digest_size", md5_get_digest_size, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

TalType_Slot md5_type_slots[] = {
    {Tal_tp_dealloc, (void *)md5_dealloc},
    {Tal_tp_methods, md5_methods},
    {Tal_tp_getset, md5_getset},
    {Tal_tp_traverse, (void *)digestobj::traverse_type},
    {0, nullptr},
};

TalType_Spec md5_type_spec = {
    "_md5.md5", sizeof(MD5object), 0,
    Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_DISALLOW_INSTANTIATION | Tal_TPFLAGS_IMMUTABLETYPE | Tal_TPFLAGS_HAVE_GC,
    md5_type_slots,
};

TalMethodDef md5_functions[] = {
    _MD5_MD5_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};

int md5_exec(TalObject *m) {
    Md5State *state = md5_state_of(m);
    state->md5_type = (TalTypeObject *)TalType_FromModuleAndSpec(m, &md5_type_spec, nullptr);
    if (TalModule_AddObjectRef(m, "MD5Type", (TalObject *)state->md5_type) < 0) return -1;
    if (TalModule_AddIntConstant(m, "_GIL_MINSIZE", digestobj::kGilMinSize) < 0) return -1;
    return 0;
}

int md5_traverse(TalObject *m, visitproc visit, void *arg) {
    Tal_VISIT(md5_state_of(m)->md5_type);
    return 0;
}

int md5_clear(TalObject *m) {
    Tal_CLEAR(md5_state_of(m)->md5_type);
    return 0;
}

void md5_free_module(void *m) { md5_clear((TalObject *)m); }

TalModuleDef_Slot md5_slots[] = {
    {Tal_mod_exec, (void *)md5_exec},
    {Tal_mod_multiple_interpreters, Tal_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Tal_mod_gil, Tal_MOD_GIL_NOT_USED},
    {0, nullptr},
};

TalModuleDef md5_module = {
    TalModuleDef_HEAD_INIT, "_md5", nullptr, sizeof(Md5State), md5_functions, md5_slots,
    md5_traverse, md5_clear, md5_free_module,
};

}  // namespace

TAL_MODINIT_FUNC TalInit__md5(void) { return TalModuleDef_Init(&md5_module); }
